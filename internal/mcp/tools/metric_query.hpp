#pragma once

// The two metric query tools: query_metrics (an instant query) and query_metrics_range (a range
// query). Both pass the expression to the store unchanged, page the store's whole answer and
// write values as plain decimals and times as time text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("samples", &QueryMetricsResult::Samples),
        field("total", &QueryMetricsResult::Total),
        omitEmpty("truncated", &QueryMetricsResult::Truncated),
        omitEmpty("hint", &QueryMetricsResult::Hint),
    };
  }
};

struct QueryMetricsRangeInput {
  static constexpr std::string_view kName = "QueryMetricsRangeInput";
  std::string Query;
  std::optional<std::string> Start;  // absent, null and "" mean one hour before now
  std::optional<std::string> End;    // absent, null and "" mean now
  std::string Step;                  // "" means one minute; null is refused by the schema
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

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
                  "Query resolution step (e.g. 30s, 1m, 5m). Defaults to 1m."),
        omitEmpty("limit", &QueryMetricsRangeInput::Limit,
                  "Max number of series to return (default 50). Increase if truncated=true."),
        omitEmpty("offset", &QueryMetricsRangeInput::Offset,
                  "Skip first N series for pagination (default 0)."),
    };
  }
};

struct TimeSeries {
  static constexpr std::string_view kName = "TimeSeries";
  std::map<std::string, std::string> Labels;
  std::vector<SampleValue> Values;  // every float point, ascending time, each with empty labels

  static constexpr auto fields() {
    using record::field;
    return std::tuple{
        field("labels", &TimeSeries::Labels),
        field("values", &TimeSeries::Values),
    };
  }
};

struct QueryMetricsRangeResult {
  static constexpr std::string_view kName = "QueryMetricsRangeResult";
  std::vector<TimeSeries> Series;
  std::int64_t Total = 0;
  bool Truncated = false;
  std::string Hint;  // only when there is nothing to show: why, when that can be told

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("series", &QueryMetricsRangeResult::Series),
        field("total", &QueryMetricsRangeResult::Total),
        omitEmpty("truncated", &QueryMetricsRangeResult::Truncated),
        omitEmpty("hint", &QueryMetricsRangeResult::Hint),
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
// using the agents' dotted names says the store's names either way.
base::Result<QueryMetricsResult> queryMetrics(std::stop_token stop,
                                              const promclient::Client& client,
                                              const QueryMetricsInput& in,
                                              EmptyAnswerHints* hints = nullptr);
base::Result<QueryMetricsRangeResult> queryMetricsRange(std::stop_token stop,
                                                        const promclient::Client& client,
                                                        const QueryMetricsRangeInput& in,
                                                        EmptyAnswerHints* hints = nullptr);

// Register query_metrics and query_metrics_range. The handlers keep a reference to client,
// which is built before serving starts and lives as long as the process.
void AddQueryMetricsTool(mcpserver::Server& server, const promclient::Client& client);
void AddQueryMetricsRangeTool(mcpserver::Server& server, const promclient::Client& client);

}  // namespace tapwire::tools
