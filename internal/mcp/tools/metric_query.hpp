#pragma once

// The two metric query tools: query_metrics (an instant query) and query_metrics_range (a range
// query). Both pass the expression to the store unchanged, page the store's whole answer and
// write values as plain decimals and times as time text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/mcp/tools/answer_budget.hpp"
#include "internal/mcp/tools/metric_hints.hpp"
#include "internal/platform/promclient/client.hpp"
#include "lib/mcpserver/server.hpp"
#include "lib/record/record.hpp"

namespace tapwire::tools {

struct QueryMetricsInput {
  static constexpr std::string_view kName = "QueryMetricsInput";
  std::string Query;
  std::optional<std::string> Time;  // absent, null and "" all mean "now"
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("query", &QueryMetricsInput::Query, "Metric query expression"),
        omitEmpty("time", &QueryMetricsInput::Time,
                  "Evaluation timestamp: RFC3339, Unix seconds, 'now', or relative (e.g. '-1h', "
                  "'now-30m'). Defaults to now."),
        omitEmpty("limit", &QueryMetricsInput::Limit,
                  "Max number of samples to return (default 500). Increase if truncated=true."),
        omitEmpty("offset", &QueryMetricsInput::Offset,
                  "Skip first N samples for pagination (default 0)."),
    };
  }
};

// One sample, or one point of a range series (whose labels are then empty).
struct SampleValue {
  static constexpr std::string_view kName = "SampleValue";
  std::map<std::string, std::string> Labels;
  std::string Value;      // plain decimal, "NaN", "+Inf", "-Inf"
  std::string Timestamp;  // time text

  static constexpr auto fields() {
    using record::field;
    return std::tuple{
        field("labels", &SampleValue::Labels),
        field("value", &SampleValue::Value),
        field("timestamp", &SampleValue::Timestamp),
    };
  }
};

struct QueryMetricsResult {
  static constexpr std::string_view kName = "QueryMetricsResult";
  std::vector<SampleValue> Samples;
  std::int64_t Total = 0;
  bool Truncated = false;
  std::string Hint;  // only when there is nothing to show: why, when that can be told
  std::string Note;  // only when the answer was cut to the budget: what it holds, how to go on

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("samples", &QueryMetricsResult::Samples),
        field("total", &QueryMetricsResult::Total),
        omitEmpty("truncated", &QueryMetricsResult::Truncated),
        omitEmpty("hint", &QueryMetricsResult::Hint),
        omitEmpty("note", &QueryMetricsResult::Note),
    };
  }
};

struct QueryMetricsRangeInput {
  static constexpr std::string_view kName = "QueryMetricsRangeInput";
  std::string Query;
  std::optional<std::string> Start;  // absent, null and "" mean one hour before now
  std::optional<std::string> End;    // absent, null and "" mean now
  std::string Step;  // "" means one minute, or coarser where that does not fit the budget
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  bool Summary = false;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("query", &QueryMetricsRangeInput::Query,
              "Metric query expression for range evaluation"),
        omitEmpty("start", &QueryMetricsRangeInput::Start,
                  "Range start: RFC3339, Unix seconds, 'now', or relative (e.g. '-1h', '-7d'). "
                  "Defaults to 1h ago."),
        omitEmpty("end", &QueryMetricsRangeInput::End,
                  "Range end: RFC3339, Unix seconds, 'now', or relative. Defaults to now."),
        omitEmpty("step", &QueryMetricsRangeInput::Step,
                  "Query resolution step (e.g. 30s, 1m, 5m). Defaults to 1m, or the smallest "
                  "of 2m, 5m, 10m, 15m, 30m, 1h, 2h, 3h, 6h, 12h, 1d whose answer fits."),
        omitEmpty("limit", &QueryMetricsRangeInput::Limit,
                  "Max number of series to return (default 50). Increase if truncated=true."),
        omitEmpty("offset", &QueryMetricsRangeInput::Offset,
                  "Skip first N series for pagination (default 0)."),
        omitEmpty("summary", &QueryMetricsRangeInput::Summary,
                  "true: per series only its number of points, first, last, min, max, mean and "
                  "the time of the max, instead of the points. For long windows or many series."),
    };
  }
};

// One series' figures in place of its points. min, max and mean are over the finite points
// ("NaN" when there are none); max_at is the time of the first point at the max.
struct SeriesSummary {
  static constexpr std::string_view kName = "SeriesSummary";
  std::int64_t Points = 0;
  std::string First;
  std::string Last;
  std::string Min;
  std::string Max;
  std::string Mean;
  std::string MaxAt;

  static constexpr auto fields() {
    using record::field;
    return std::tuple{
        field("points", &SeriesSummary::Points), field("first", &SeriesSummary::First),
        field("last", &SeriesSummary::Last),     field("min", &SeriesSummary::Min),
        field("max", &SeriesSummary::Max),       field("mean", &SeriesSummary::Mean),
        field("max_at", &SeriesSummary::MaxAt),
    };
  }
};

struct TimeSeries {
  static constexpr std::string_view kName = "TimeSeries";
  std::map<std::string, std::string> Labels;
  std::vector<SampleValue> Values;  // every float point, ascending time, each with empty labels
  std::optional<SeriesSummary> Summary;  // in summary mode, in place of the values

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("labels", &TimeSeries::Labels),
        omitEmpty("values", &TimeSeries::Values),
        omitEmpty("summary", &TimeSeries::Summary),
    };
  }
};

struct QueryMetricsRangeResult {
  static constexpr std::string_view kName = "QueryMetricsRangeResult";
  std::vector<TimeSeries> Series;
  std::int64_t Total = 0;
  bool Truncated = false;
  std::string Hint;  // only when there is nothing to show: why, when that can be told
  std::string Step;  // only when the step was chosen to fit the budget: which
  std::string Note;  // only with Step, or when the answer was cut to the budget

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("series", &QueryMetricsRangeResult::Series),
        field("total", &QueryMetricsRangeResult::Total),
        omitEmpty("truncated", &QueryMetricsRangeResult::Truncated),
        omitEmpty("hint", &QueryMetricsRangeResult::Hint),
        omitEmpty("step", &QueryMetricsRangeResult::Step),
        omitEmpty("note", &QueryMetricsRangeResult::Note),
    };
  }
};

// Range results of at least this many points are shaped and encoded on the offload pool: a
// few milliseconds of work, against tens of microseconds for the hop.
inline constexpr std::size_t kHeavyPoints = 10'000;
bool heavyResult(const QueryMetricsRangeResult& result);

// Every label of a store label set, "__name__" included when present; an empty set gives an
// empty map.
std::map<std::string, std::string> modelLabelsToMap(const promclient::LabelSet& labels);

// The tools' handlers, also callable without a server. They hold no state and may run
// concurrently.
// With hints, an empty answer says why when that can be told; a query the store refuses for
// using the agents' dotted names says the store's names either way. An answer whose text
// would pass answerBudget bytes (0: no bound) is cut at whole samples or series, and a range
// answer without a step given first takes the coarsest step it needs (one more query).
base::Result<QueryMetricsResult> queryMetrics(std::stop_token stop,
                                              const promclient::Client& client,
                                              const QueryMetricsInput& in,
                                              EmptyAnswerHints* hints = nullptr,
                                              std::size_t answerBudget = 0);
base::Result<QueryMetricsRangeResult> queryMetricsRange(std::stop_token stop,
                                                        const promclient::Client& client,
                                                        const QueryMetricsRangeInput& in,
                                                        EmptyAnswerHints* hints = nullptr,
                                                        std::size_t answerBudget = 0);

// The steps a range answer without a step given may take, finest first (the default first).
struct LadderStep {
  std::chrono::seconds step;
  std::string_view text;
};
inline constexpr LadderStep kStepLadder[] = {
    {std::chrono::seconds(60), "1m"},     {std::chrono::seconds(120), "2m"},
    {std::chrono::seconds(300), "5m"},    {std::chrono::seconds(600), "10m"},
    {std::chrono::seconds(900), "15m"},   {std::chrono::seconds(1800), "30m"},
    {std::chrono::seconds(3600), "1h"},   {std::chrono::seconds(7200), "2h"},
    {std::chrono::seconds(10800), "3h"},  {std::chrono::seconds(21600), "6h"},
    {std::chrono::seconds(43200), "12h"}, {std::chrono::seconds(86400), "1d"},
};

// Register query_metrics and query_metrics_range. The handlers keep a reference to client,
// which is built before serving starts and lives as long as the process.
void AddQueryMetricsTool(mcpserver::Server& server, const promclient::Client& client,
                         std::size_t answerBudget = kDefaultAnswerBudget);
void AddQueryMetricsRangeTool(mcpserver::Server& server, const promclient::Client& client,
                              std::size_t answerBudget = kDefaultAnswerBudget);

}  // namespace tapwire::tools
