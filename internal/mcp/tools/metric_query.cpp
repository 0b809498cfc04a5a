#include "internal/mcp/tools/metric_query.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "internal/mcp/tools/paging.hpp"
#include "internal/mcp/tools/timeexpr.hpp"
#include "lib/base/numfmt.hpp"
#include "lib/fiber/fiber.hpp"

namespace tapwire::tools {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kDefaultSampleLimit = 500;
constexpr std::int64_t kDefaultSeriesLimit = 50;

// Time texts of sample times, remembered per whole second for one call. The points of a range
// answer share their times across series, and an instant answer usually has one time for all
// samples, while each fresh text costs a look-up of the local zone.
class timeTexts {
 public:
  const std::string& text(std::int64_t millis) {
    const std::int64_t sec = floorSeconds(millis);
    if (last != nullptr && sec == lastSec) return *last;
    auto it = known.find(sec);
    if (it == known.end()) {
      std::string t = timeText(instantOf(sec));
      // A bound on memory for answers whose times never repeat.
      if (known.size() >= kMaxKnown) known.clear();
      it = known.emplace(sec, std::move(t)).first;
    }
    lastSec = sec;
    last = &it->second;
    return *last;
  }

 private:
  static constexpr std::size_t kMaxKnown = 1 << 14;

  static std::int64_t floorSeconds(std::int64_t millis) {
    return millis >= 0 ? millis / 1000 : -((-(millis + 1)) / 1000) - 1;
  }

  // Instants hold nanoseconds in 64 bits; a time outside their range (which no store sends)
  // is written at the nearest end instead of overflowing.
  static Instant instantOf(std::int64_t sec) {
    constexpr std::int64_t kMax =
        std::chrono::floor<seconds>(Instant::max()).time_since_epoch().count();
    constexpr std::int64_t kMin =
        std::chrono::ceil<seconds>(Instant::min()).time_since_epoch().count() + 1;
    if (sec > kMax) sec = kMax;
    if (sec < kMin) sec = kMin;
    return Instant(seconds(sec));
  }

  std::unordered_map<std::int64_t, std::string> known;
  std::int64_t lastSec = 0;
  const std::string* last = nullptr;
};

// A store's refusal; for a query written with the agents' dotted names, which the store
// cannot parse, with the names it knows them by.
std::unexpected<base::Error> refused(const base::Error& err, std::string_view query) {
  if (auto dotted = dottedNameHint(query)) return base::fail(err.text + ": " + *dotted);
  return std::unexpected(err);
}

}  // namespace

std::map<std::string, std::string> modelLabelsToMap(const promclient::LabelSet& labels) {
  std::map<std::string, std::string> out;
  // The set is sorted by name, so each entry goes at the end without a search.
  for (const auto& [name, value] : labels) out.emplace_hint(out.end(), name, value);
  return out;
}

base::Result<QueryMetricsResult> queryMetrics(std::stop_token stop,
                                              const promclient::Client& client,
                                              const QueryMetricsInput& in, EmptyAnswerHints* hints,
                                              std::size_t answerBudget) {
  auto at = parseTime(optionalText(in.Time), wallClock());
  if (!at) return base::wrap("time", at.error());
  auto samples = client.QueryInstant(stop, in.Query, *at);
  if (!samples) {
    if (samples.error().text.ends_with(promclient::kRangeVectorResult))
      return base::fail(samples.error().text +
                        ": use query_metrics_range, or wrap it in a function such as "
                        "rate(…[5m])");
    return refused(samples.error(), in.Query);
  }

  const auto page = paginate(*samples, in.Offset, in.Limit, kDefaultSampleLimit);
  QueryMetricsResult out;
  out.Total = page.total;
  out.Truncated = page.truncated;
  out.Samples.reserve(page.items.size());
  timeTexts times;
  for (promclient::InstantSample& s : page.items) {
    SampleValue& v = out.Samples.emplace_back();
    v.Labels = modelLabelsToMap(s.Metric);
    v.Value = base::formatFloat(s.Value);
    v.Timestamp = times.text(s.Timestamp);
  }
  // Samples are at most five minutes old; an hour before finds a metric that stopped lately.
  if (out.Total == 0 && hints != nullptr)
    out.Hint = hints->explain(stop, in.Query, *at - std::chrono::hours(1), *at).value_or("");
  if (cutToBudget(out, out.Samples, answerBudget) > 0) {
    out.Truncated = true;
    out.Note = pageCutNote("samples", in.Offset, out.Samples.size(), out.Total,
                           "narrow with label matchers or an aggregation such as sum by (…)");
  }
  return out;
}

void AddQueryMetricsTool(mcpserver::Server& server, const promclient::Client& client,
                         std::size_t answerBudget) {
  auto hints = std::make_shared<EmptyAnswerHints>(client);
  mcpserver::AddTool<QueryMetricsInput, QueryMetricsResult>(
      server,
      {.name = "query_metrics",
       .title = "Query metrics (instant)",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "Execute an instant metric query and return labeled sample values."},
      [&client, hints, answerBudget](const mcpserver::CallContext& ctx,
                                     const QueryMetricsInput& in) {
        return queryMetrics(ctx.stop, client, in, hints.get(), answerBudget);
      });
}

bool heavyResult(const QueryMetricsRangeResult& result) {
  std::size_t points = 0;
  for (const TimeSeries& s : result.Series) points += s.Values.size();
  return points >= kHeavyPoints;
}

namespace {

SeriesSummary summarize(const promclient::RangeSeries& s, timeTexts& times) {
  SeriesSummary out;
  out.Points = static_cast<std::int64_t>(s.Points.size());
  if (s.Points.empty()) return out;
  out.First = base::formatFloat(s.Points.front().Value);
  out.Last = base::formatFloat(s.Points.back().Value);
  const promclient::SamplePoint* lo = nullptr;
  const promclient::SamplePoint* hi = nullptr;
  double sum = 0;
  std::size_t finite = 0;
  for (const promclient::SamplePoint& p : s.Points) {
    if (!std::isfinite(p.Value)) continue;
    ++finite;
    sum += p.Value;
    if (lo == nullptr || p.Value < lo->Value) lo = &p;
    if (hi == nullptr || p.Value > hi->Value) hi = &p;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  out.Min = base::formatFloat(lo ? lo->Value : nan);
  out.Max = base::formatFloat(hi ? hi->Value : nan);
  out.Mean = base::formatFloat(finite > 0 ? sum / static_cast<double>(finite) : nan);
  out.MaxAt = times.text((hi ? hi : &s.Points.front())->Timestamp);
  return out;
}

// The store's answer paged and shaped into the tool's answer, off the event loop when large.
QueryMetricsRangeResult shapeRange(std::vector<promclient::RangeSeries> series,
                                   const QueryMetricsRangeInput& in) {
  const auto page = paginate(series, in.Offset, in.Limit, kDefaultSeriesLimit);
  std::size_t points = 0;
  for (const promclient::RangeSeries& s : page.items) points += s.Points.size();
  // Every point becomes two texts and a record: a page of many thousands is shaped, and the
  // store's series freed, off the event loop.
  return fiber::offloadIf(points >= kHeavyPoints, [&] {
    const std::vector<promclient::RangeSeries> held = std::move(series);
    QueryMetricsRangeResult out;
    out.Total = page.total;
    out.Truncated = page.truncated;
    out.Series.reserve(page.items.size());
    timeTexts times;
    for (const promclient::RangeSeries& s : page.items) {
      TimeSeries& ts = out.Series.emplace_back();
      ts.Labels = modelLabelsToMap(s.Metric);
      if (in.Summary) {
        ts.Summary = summarize(s, times);
        continue;
      }
      ts.Values.reserve(s.Points.size());
      for (const promclient::SamplePoint& p : s.Points) {
        SampleValue& v = ts.Values.emplace_back();
        v.Value = base::formatFloat(p.Value);
        v.Timestamp = times.text(p.Timestamp);
      }
    }
    return out;
  });
}

std::size_t pointsOf(const QueryMetricsRangeResult& r) {
  std::size_t points = 0;
  for (const TimeSeries& s : r.Series) points += s.Values.size();
  return points;
}

// The finest step of the ladder whose answer should fit room, from the default step's answer
// (of bytes) measured: its bytes without points, and per point. nullptr when even the default
// step's answer fits, the coarsest when none would.
const LadderStep* fittingStep(const QueryMetricsRangeResult& atDefault, std::size_t bytes,
                              std::size_t room) {
  const std::size_t points = pointsOf(atDefault);
  if (points == 0) return nullptr;
  QueryMetricsRangeResult bare;
  bare.Total = atDefault.Total;
  bare.Truncated = atDefault.Truncated;
  for (const TimeSeries& s : atDefault.Series) bare.Series.push_back(TimeSeries{s.Labels, {}, {}});
  const std::size_t fixed = answerBytes(bare);
  const double perPoint =
      static_cast<double>(bytes > fixed ? bytes - fixed : 0) / static_cast<double>(points);
  const double base = static_cast<double>(std::begin(kStepLadder)->step.count());
  for (const LadderStep& s : kStepLadder) {
    // A window of n steps holds n + 1 points: one more per series than the ratio gives.
    const double pts = static_cast<double>(points) * base / static_cast<double>(s.step.count()) +
                       static_cast<double>(atDefault.Series.size());
    if (static_cast<double>(fixed) + pts * perPoint <= static_cast<double>(room)) return &s;
  }
  return std::end(kStepLadder) - 1;
}

// Cuts an answer past the budget at whole series, or, when the first series alone does not
// fit, at whole points of it; the note says what is kept and how to go on or narrow.
void cutRange(QueryMetricsRangeResult& out, const QueryMetricsRangeInput& in, std::size_t budget) {
  if (budget == 0 || out.Series.empty() || answerBytes(out) <= budget) return;
  const std::int64_t from = std::max<std::int64_t>(in.Offset, 0);
  const std::string narrow =
      "narrow with a larger step, fewer series (label matchers, or an aggregation such as "
      "sum by (…)), or summary=true";
  TimeSeries first = out.Series.front();
  out.Truncated = true;
  if (!out.Note.empty()) out.Note += "; ";
  // The note's text (kCutNoteRoom is kept for it) follows the cut, which sets its numbers.
  const std::string noted = out.Note;
  cutToBudget(out, out.Series, budget);
  if (!out.Series.empty()) {
    out.Note = noted + pageCutNote("series", in.Offset, out.Series.size(), out.Total, narrow);
    return;
  }
  const std::size_t points = first.Values.size();
  out.Series.push_back(std::move(first));
  cutToBudget(out, out.Series.front().Values, budget);
  const std::vector<SampleValue>& kept = out.Series.front().Values;
  std::string rest = "the first series alone passes the answer budget: kept its first " +
                     std::to_string(kept.size()) + " of " + std::to_string(points) + " points";
  if (!kept.empty()) rest += ", up to " + kept.back().Timestamp;
  out.Note = noted + rest + "; " + narrow;
  if (from + 1 < out.Total) out.Note += "; further series from offset=" + std::to_string(from + 1);
}

}  // namespace

base::Result<QueryMetricsRangeResult> queryMetricsRange(std::stop_token stop,
                                                        const promclient::Client& client,
                                                        const QueryMetricsRangeInput& in,
                                                        EmptyAnswerHints* hints,
                                                        std::size_t answerBudget) {
  // One reading of the clock for both defaults, so that they lie exactly an hour apart.
  const Instant now = wallClock();
  auto start = parseTime(optionalText(in.Start), now - std::chrono::hours(1));
  if (!start) return base::wrap("start", start.error());
  auto end = parseTime(optionalText(in.End), now);
  if (!end) return base::wrap("end", end.error());
  auto step = parseStep(in.Step);
  if (!step) return std::unexpected(step.error());
  // Neither the order of the bounds nor the step is checked here: the store refuses what it
  // cannot evaluate, in its own words.
  auto series = client.QueryRange(stop, in.Query, *start, *end, *step);
  if (!series) return refused(series.error(), in.Query);
  QueryMetricsRangeResult result = shapeRange(std::move(*series), in);
  if (result.Total == 0 && hints != nullptr)
    result.Hint = hints->explain(stop, in.Query, *start, *end).value_or("");
  if (answerBudget == 0) return result;

  const std::size_t bytes = answerBytes(result);
  if (bytes <= answerBudget) return result;
  const std::size_t room = answerBudget > kCutNoteRoom ? answerBudget - kCutNoteRoom : 0;
  // Without a step given, one more query at the step the first answer's size calls for.
  if (in.Step.empty() && !in.Summary) {
    if (const LadderStep* coarser = fittingStep(result, bytes, room);
        coarser != nullptr && coarser != std::begin(kStepLadder)) {
      auto again = client.QueryRange(stop, in.Query, *start, *end, coarser->step);
      if (!again) return refused(again.error(), in.Query);
      result = shapeRange(std::move(*again), in);
      result.Step = std::string(coarser->text);
      result.Note = "step " + result.Step + " instead of the default 1m, to fit the answer budget";
    }
  }
  cutRange(result, in, answerBudget);
  return result;
}

void AddQueryMetricsRangeTool(mcpserver::Server& server, const promclient::Client& client,
                              std::size_t answerBudget) {
  auto hints = std::make_shared<EmptyAnswerHints>(client);
  mcpserver::AddTool<QueryMetricsRangeInput, QueryMetricsRangeResult>(
      server,
      {.name = "query_metrics_range",
       .title = "Query metrics over a range",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "Execute a range metric query and return time series data."},
      [&client, hints, answerBudget](const mcpserver::CallContext& ctx,
                                     const QueryMetricsRangeInput& in) {
        return queryMetricsRange(ctx.stop, client, in, hints.get(), answerBudget);
      });
}

}  // namespace tapwire::tools
