#include "internal/mcp/tools/voip_kpis.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "internal/mcp/tools/paging.hpp"
#include "internal/mcp/tools/timeexpr.hpp"
#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"

namespace tapwire::tools {
namespace {

constexpr std::int64_t kDefaultRowLimit = 100;

// How each figure's value is kept: the row member it fills, the decimals it is rounded to (the
// store's increase() extrapolates to the window's edges, so more digits would only be noise),
// and whether it is a share held to 0..1.
struct figureRule {
  std::string_view name;
  std::optional<double> KpiRow::*member;
  int decimals;
  bool share;
};

constexpr figureRule kFigures[] = {
    {"calls", &KpiRow::Calls, 0, false},
    {"asr", &KpiRow::Asr, 4, true},
    {"ner", &KpiRow::Ner, 4, true},
    {"acd_s", &KpiRow::AcdS, 1, false},
    {"mos_avg", &KpiRow::MosAvg, 2, false},
    {"mos_p5", &KpiRow::MosP5, 2, false},
    {"one_way_share", &KpiRow::OneWayShare, 4, true},
};

const figureRule* ruleOf(std::string_view figure) {
  for (const figureRule& r : kFigures)
    if (r.name == figure) return &r;
  return nullptr;
}

// The pieces every template is built from.
class templates {
 public:
  explicit templates(const KpiScope& s) : scope(s) {
    for (const std::string& g : s.groupBy) {
      if (!groups.empty()) groups += ", ";
      groups += g;
    }
    if (!s.operationID.empty()) filter = "operation_id=" + base::quote(s.operationID);
    if (!s.tapwire.empty()) {
      // The sensors that ran the service at some point in the window: tapwire_info names the
      // service of each sensor, and a sensor that stopped reporting before the window's end
      // still counts for the calls it saw.
      join = " and on (sensor_ip, sensor_id) last_over_time(tapwire_info{service_name=" +
             base::quote(s.tapwire) + "}[" + s.window + "])";
    }
  }

  // increase() of one metric over the window, narrowed by the filters and extra matchers.
  std::string increase(std::string_view metric, std::string_view matchers = {}) const {
    std::string sel(metric);
    if (!filter.empty() || !matchers.empty()) {
      sel += '{';
      sel += matchers;
      if (!filter.empty() && !matchers.empty()) sel += ',';
      sel += filter;
      sel += '}';
    }
    return "increase(" + sel + "[" + scope.window + "])" + join;
  }

  // The sum per group, with extra grouping labels after the group's own.
  std::string sum(const std::string& expr, std::string_view extra = {}) const {
    std::string by = groups;
    if (!extra.empty()) by += by.empty() ? std::string(extra) : ", " + std::string(extra);
    if (by.empty()) return "sum(" + expr + ")";
    return "sum by (" + by + ") (" + expr + ")";
  }

  // numerator / calls, where a group without numerator series counts zero rather than
  // vanishing: counters often appear only at their first increment, and a trunk that answered
  // nothing must show ASR 0, not no ASR.
  std::string shareOfCalls(std::string_view numerator) const {
    const std::string calls = sum(increase("voip_calls_total"));
    return "(" + sum(increase(numerator)) + " or 0 * " + calls + ") / " + calls;
  }

 private:
  const KpiScope& scope;
  std::string groups;  // "a, b"
  std::string filter;  // operation_id="…"
  std::string join;    // " and on (…) …"
};

double rounded(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double r = std::round(v * scale) / scale;
  return r == 0 ? 0.0 : r;  // no "-0"
}

using answer = base::Result<std::vector<promclient::InstantSample>>;

// Runs the queries at once when on a fiber (each on a fiber of its own on the same event loop,
// the caller waiting for the last), else one after another.
std::vector<answer> runAll(const promclient::Client& client, const std::stop_token& stop,
                           const std::vector<KpiQuery>& queries, Instant at) {
  std::vector<answer> out(queries.size());
  if (!fiber::inFiber()) {
    for (std::size_t i = 0; i < queries.size(); ++i)
      out[i] = client.QueryInstant(stop, queries[i].promql, at);
    return out;
  }
  std::size_t left = queries.size();
  fiber::suspend([&](fiber::Resume resume) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      // Every fiber of this call runs on the caller's thread, so the count needs no lock; the
      // caller outlives them all, since it waits for the last.
      fiber::spawn(fiber::executor(), [&, i, resume] {
        out[i] = client.QueryInstant(stop, queries[i].promql, at);
        if (--left == 0) resume();
      });
    }
  });
  return out;
}

}  // namespace

constexpr std::string_view kVoipKpisDescription =
    "VoIP traffic KPIs per group over a window, computed server-side from the voip_* call "
    "metrics: use it instead of writing PromQL for ASR, NER, ACD or MOS. One row per group "
    "(default per operation_id; group_by callee_domain for trunks, sensor_ip for sensors), "
    "busiest first. calls: calls ended in the window. asr: answered / calls. ner: 1 - calls "
    "refused with 4xx/5xx/6xx / calls (the metrics do not split out user busy or decline, so "
    "they count as failures and ner is a lower bound). acd_s: mean duration of calls that ended "
    "completed. mos_avg, mos_p5: mean and 5th percentile MOS of all RTP streams. one_way_share: "
    "calls with one-way audio / calls. A figure is absent when its metric has no data or it "
    "would divide by zero. pdd_s stays absent: no metric carries post-dial delay; get_call_flow "
    "gives it per call. queries holds the PromQL of each figure, to continue with query_metrics "
    "or query_metrics_range.";

base::Result<std::vector<std::string>> kpiGroupBy(
    const std::optional<std::vector<std::string>>& groupBy) {
  if (!groupBy) return std::vector<std::string>{"operation_id"};
  std::vector<std::string> out;
  for (const std::string& g : *groupBy) {
    if (std::find(std::begin(kKpiGroupLabels), std::end(kKpiGroupLabels), g) ==
        std::end(kKpiGroupLabels)) {
      std::string allowed;
      for (std::string_view l : kKpiGroupLabels) {
        if (!allowed.empty()) allowed += ", ";
        allowed += l;
      }
      return base::fail("group_by: unknown label " + base::quoteArg(g) + "; allowed: " + allowed);
    }
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

std::string kpiWindow(std::chrono::nanoseconds d) {
  // "now-2h" and the end's "now" read the clock a moment apart: a window of a minute or more
  // is taken to the nearest second, so it reads [7200s] rather than [7199999ms].
  if (d >= std::chrono::minutes(1))
    return std::to_string(std::chrono::round<std::chrono::seconds>(d).count()) + "s";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::vector<KpiQuery> kpiQueries(const KpiScope& scope) {
  const templates t(scope);
  const std::string completed = R"(voip_call_state="completed")";
  std::vector<KpiQuery> out;
  out.push_back({"calls", t.sum(t.increase("voip_calls_total"))});
  out.push_back({"asr", t.shareOfCalls("voip_calls_answered")});
  out.push_back({"ner", "1 - " + t.shareOfCalls("voip_calls_failed")});
  out.push_back({"acd_s", t.sum(t.increase("voip_call_duration_s_sum", completed)) + " / " +
                              t.sum(t.increase("voip_call_duration_s_count", completed))});
  out.push_back({"mos_avg", t.sum(t.increase("voip_call_mos_sum")) + " / " +
                                t.sum(t.increase("voip_call_mos_count"))});
  out.push_back({"mos_p5", "histogram_quantile(0.05, " +
                               t.sum(t.increase("voip_call_mos_bucket"), "le") + ")"});
  out.push_back({"one_way_share", t.shareOfCalls("voip_calls_one_way_audio")});
  return out;
}

std::vector<KpiRow> kpiRows(const std::vector<std::string>& groupBy,
                            const std::vector<KpiQuery>& queries, const KpiAnswers& answers) {
  std::vector<KpiRow> rows;
  std::map<std::vector<std::string>, std::size_t> index;  // group label values → row
  std::vector<std::vector<std::string>> keys;             // the same, by row
  for (std::size_t q = 0; q < queries.size() && q < answers.size(); ++q) {
    const figureRule* rule = ruleOf(queries[q].figure);
    if (rule == nullptr) continue;
    for (const promclient::InstantSample& s : answers[q]) {
      // NaN and infinities are what the store gives for 0/0, x/0 and a quantile of nothing.
      if (!std::isfinite(s.Value)) continue;
      std::vector<std::string> key;
      key.reserve(groupBy.size());
      for (const std::string& g : groupBy) {
        auto it = s.Metric.find(g);
        key.emplace_back(it == s.Metric.end() ? std::string_view{} : it->second);
      }
      auto [at, fresh] = index.emplace(key, rows.size());
      if (fresh) {
        KpiRow& row = rows.emplace_back();
        for (std::size_t i = 0; i < groupBy.size(); ++i) row.Labels.emplace(groupBy[i], key[i]);
        keys.push_back(std::move(key));
      }
      double v = s.Value;
      if (rule->share) v = std::clamp(v, 0.0, 1.0);
      rows[at->second].*(rule->member) = rounded(v, rule->decimals);
    }
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::optional<double>& ca = rows[a].Calls;
    const std::optional<double>& cb = rows[b].Calls;
    if (ca.has_value() != cb.has_value()) return ca.has_value();
    if (ca && *ca != *cb) return *ca > *cb;
    return keys[a] < keys[b];
  });
  std::vector<KpiRow> out;
  out.reserve(rows.size());
  for (std::size_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

base::Result<VoipKpisResult> voipKpis(std::stop_token stop, const promclient::Client& client,
                                      const VoipKpisInput& in, EmptyAnswerHints* hints,
                                      std::size_t answerBudget) {
  auto groupBy = kpiGroupBy(in.GroupBy);
  if (!groupBy) return std::unexpected(groupBy.error());
  auto end = parseTime(optionalText(in.End), wallClock());
  if (!end) return base::wrap("end", end.error());
  auto start = parseTime(optionalText(in.Start), *end - std::chrono::hours(1));
  if (!start) return base::wrap("start", start.error());
  if (*end - *start < std::chrono::milliseconds(1)) {
    return base::fail("start " + timeTextNano(*start) + " must lie before end " +
                      timeTextNano(*end) + " (by a millisecond at least)");
  }

  KpiScope scope{.groupBy = std::move(*groupBy),
                 .window = kpiWindow(*end - *start),
                 .operationID = in.OperationID.value_or(""),
                 .tapwire = in.Tapwire.value_or("")};
  const std::vector<KpiQuery> queries = kpiQueries(scope);
  std::vector<answer> got = runAll(client, stop, queries, *end);
  KpiAnswers answers;
  answers.reserve(got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!got[i]) return base::wrap(queries[i].figure, got[i].error());
    answers.push_back(std::move(*got[i]));
  }

  VoipKpisResult out;
  for (const KpiQuery& q : queries) out.Queries.emplace(q.figure, q.promql);
  out.Start = timeText(*start);
  out.End = timeText(*end);
  std::vector<KpiRow> rows = kpiRows(scope.groupBy, queries, answers);
  const auto page = paginate(rows, 0, in.Limit, kDefaultRowLimit);
  out.Total = page.total;
  out.Truncated = page.truncated;
  out.Rows.assign(std::make_move_iterator(page.items.begin()),
                  std::make_move_iterator(page.items.end()));
  if (rows.empty()) {
    out.Note =
        "no call metrics in the window for these filters; check operation_id and tapwire "
        "(infra://tapwires) or widen the window";
    // A filter value the store does not know is the likely cause: say which, and what is near.
    std::string why;
    auto add = [&](std::optional<std::string> hint) {
      if (!hint) return;
      why += why.empty() ? "" : "; ";
      why += *hint;
    };
    if (hints != nullptr && !scope.operationID.empty())
      add(hints->explainValue(stop, "voip_calls_total", "operation_id", scope.operationID, *start,
                              *end));
    if (hints != nullptr && !scope.tapwire.empty())
      add(hints->explainValue(stop, "tapwire_info", "service_name", scope.tapwire, *start, *end));
    if (!why.empty()) out.Note = "no call metrics in the window: " + why;
  } else if (out.Truncated) {
    out.Note = "showing the " + std::to_string(out.Rows.size()) + " busiest of " +
               std::to_string(out.Total) +
               " groups; raise limit, or narrow with operation_id, tapwire or fewer group_by "
               "labels";
  }
  if (cutToBudget(out, out.Rows, answerBudget) > 0) {
    out.Truncated = true;
    out.Note = "cut to fit the answer budget: the " + std::to_string(out.Rows.size()) +
               " busiest of " + std::to_string(out.Total) +
               " groups; narrow with operation_id, tapwire or fewer group_by labels";
  }
  return out;
}

void AddVoipKpisTool(mcpserver::Server& server, const promclient::Client& client,
                     std::size_t answerBudget) {
  auto hints = std::make_shared<EmptyAnswerHints>(client);
  mcpserver::AddTool<VoipKpisInput, VoipKpisResult>(
      server,
      {.name = "voip_kpis",
       .title = "VoIP KPIs",
       .annotations = mcpserver::kReadOnlyTool,
       .description = std::string(kVoipKpisDescription)},
      [&client, hints, answerBudget](const mcpserver::CallContext& ctx, const VoipKpisInput& in) {
        return voipKpis(ctx.stop, client, in, hints.get(), answerBudget);
      });
}

}  // namespace tapwire::tools
