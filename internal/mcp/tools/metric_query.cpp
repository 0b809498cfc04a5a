#include "internal/mcp/tools/metric_query.hpp"

#include <chrono>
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
                                              const QueryMetricsInput& in,
                                              EmptyAnswerHints* hints) {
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
  return out;
}

void AddQueryMetricsTool(mcpserver::Server& server, const promclient::Client& client) {
  auto hints = std::make_shared<EmptyAnswerHints>(client);
  mcpserver::AddTool<QueryMetricsInput, QueryMetricsResult>(
      server,
      {.name = "query_metrics",
       .title = "Query metrics (instant)",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "Execute an instant metric query and return labeled sample values."},
      [&client, hints](const mcpserver::CallContext& ctx, const QueryMetricsInput& in) {
        return queryMetrics(ctx.stop, client, in, hints.get());
      });
}

bool heavyResult(const QueryMetricsRangeResult& result) {
  std::size_t points = 0;
  for (const TimeSeries& s : result.Series) points += s.Values.size();
  return points >= kHeavyPoints;
}

base::Result<QueryMetricsRangeResult> queryMetricsRange(std::stop_token stop,
                                                        const promclient::Client& client,
                                                        const QueryMetricsRangeInput& in,
                                                        EmptyAnswerHints* hints) {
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

  const auto page = paginate(*series, in.Offset, in.Limit, kDefaultSeriesLimit);
  std::size_t points = 0;
  for (const promclient::RangeSeries& s : page.items) points += s.Points.size();
  // Every point becomes two texts and a record: a page of many thousands is shaped, and the
  // store's series freed, off the event loop.
  QueryMetricsRangeResult result = fiber::offloadIf(points >= kHeavyPoints, [&] {
    const std::vector<promclient::RangeSeries> held = std::move(*series);
    QueryMetricsRangeResult out;
    out.Total = page.total;
    out.Truncated = page.truncated;
    out.Series.reserve(page.items.size());
    timeTexts times;
    for (const promclient::RangeSeries& s : page.items) {
      TimeSeries& ts = out.Series.emplace_back();
      ts.Labels = modelLabelsToMap(s.Metric);
      ts.Values.reserve(s.Points.size());
      for (const promclient::SamplePoint& p : s.Points) {
        SampleValue& v = ts.Values.emplace_back();
        v.Value = base::formatFloat(p.Value);
        v.Timestamp = times.text(p.Timestamp);
      }
    }
    return out;
  });
  if (result.Total == 0 && hints != nullptr)
    result.Hint = hints->explain(stop, in.Query, *start, *end).value_or("");
  return result;
}

void AddQueryMetricsRangeTool(mcpserver::Server& server, const promclient::Client& client) {
  auto hints = std::make_shared<EmptyAnswerHints>(client);
  mcpserver::AddTool<QueryMetricsRangeInput, QueryMetricsRangeResult>(
      server,
      {.name = "query_metrics_range",
       .title = "Query metrics over a range",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "Execute a range metric query and return time series data."},
      [&client, hints](const mcpserver::CallContext& ctx, const QueryMetricsRangeInput& in) {
        return queryMetricsRange(ctx.stop, client, in, hints.get());
      });
}

}  // namespace tapwire::tools
