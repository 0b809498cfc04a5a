#pragma once

// The four metric discovery tools: list_metric_names, list_label_values, find_series and
// get_metric_metadata. Each makes one call of the metric store client and reshapes its answer.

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

struct ListMetricNamesInput {
  static constexpr std::string_view kName = "ListMetricNamesInput";
  std::optional<std::string> Match;  // absent, null and "" send no selector

  static constexpr auto fields() {
    using record::omitEmpty;
    return std::tuple{
        omitEmpty("match", &ListMetricNamesInput::Match,
                  "Optional selector to filter metric names (e.g. {job='tapwire'})"),
    };
  }
};

struct ListMetricNamesResult {
  static constexpr std::string_view kName = "ListMetricNamesResult";
  std::vector<std::string> Names;                            // the store's order
  std::map<std::string, std::vector<std::string>> ByPrefix;  // metricPrefix → names, same order
  bool Truncated = false;  // only when cut to the answer budget, with a note
  std::string Note;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("names", &ListMetricNamesResult::Names),
        field("by_prefix", &ListMetricNamesResult::ByPrefix),
        omitEmpty("truncated", &ListMetricNamesResult::Truncated),
        omitEmpty("note", &ListMetricNamesResult::Note),
    };
  }
};

struct ListLabelValuesInput {
  static constexpr std::string_view kName = "ListLabelValuesInput";
  std::string LabelName;
  std::optional<std::string> Match;
  std::optional<std::string> Start;  // absent, null and "" send no bound
  std::optional<std::string> End;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

  static constexpr auto fields() {
    using record::bounded, record::field, record::omitEmpty;
    return std::tuple{
        bounded(field("label_name", &ListLabelValuesInput::LabelName,
                      "Label name to retrieve values for (e.g. sensor_ip)")),
        omitEmpty("match", &ListLabelValuesInput::Match, "Optional selector to scope the search"),
        omitEmpty("start", &ListLabelValuesInput::Start,
                  "Optional start time (RFC3339, Unix seconds, or relative e.g. '-1h')"),
        omitEmpty("end", &ListLabelValuesInput::End,
                  "Optional end time (RFC3339, Unix seconds, or relative e.g. 'now')"),
        omitEmpty("limit", &ListLabelValuesInput::Limit,
                  "Max number of values to return (default 1000). Increase if truncated=true."),
        omitEmpty("offset", &ListLabelValuesInput::Offset,
                  "Skip first N values for pagination (default 0)."),
    };
  }
};

struct ListLabelValuesResult {
  static constexpr std::string_view kName = "ListLabelValuesResult";
  std::vector<std::string> Values;
  std::int64_t Total = 0;
  bool Truncated = false;
  std::string Hint;  // only when there are no values: why, when that can be told
  std::string Note;  // only when cut to the answer budget

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("values", &ListLabelValuesResult::Values),
        field("total", &ListLabelValuesResult::Total),
        omitEmpty("truncated", &ListLabelValuesResult::Truncated),
        omitEmpty("hint", &ListLabelValuesResult::Hint),
        omitEmpty("note", &ListLabelValuesResult::Note),
    };
  }
};

struct FindSeriesInput {
  static constexpr std::string_view kName = "FindSeriesInput";
  std::string Match;  // sent as it is, even when empty
  std::optional<std::string> Start;
  std::optional<std::string> End;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("match", &FindSeriesInput::Match,
              "Selector to match series (e.g. tapwire_info{sensor_ip='10.0.0.1'})"),
        omitEmpty("start", &FindSeriesInput::Start,
                  "Optional start time (RFC3339, Unix seconds, or relative e.g. '-1h')"),
        omitEmpty("end", &FindSeriesInput::End,
                  "Optional end time (RFC3339, Unix seconds, or relative e.g. 'now')"),
        omitEmpty("limit", &FindSeriesInput::Limit,
                  "Max number of series to return (default 500). Increase if truncated=true."),
        omitEmpty("offset", &FindSeriesInput::Offset,
                  "Skip first N series for pagination (default 0)."),
    };
  }
};

struct FindSeriesResult {
  static constexpr std::string_view kName = "FindSeriesResult";
  std::vector<std::map<std::string, std::string>> Series;  // complete label sets
  std::int64_t Total = 0;
  bool Truncated = false;
  std::string Hint;  // only when no series matched: why, when that can be told
  std::string Note;  // only when cut to the answer budget

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{
        field("series", &FindSeriesResult::Series),
        field("total", &FindSeriesResult::Total),
        omitEmpty("truncated", &FindSeriesResult::Truncated),
        omitEmpty("hint", &FindSeriesResult::Hint),
        omitEmpty("note", &FindSeriesResult::Note),
    };
  }
};

struct GetMetricMetadataInput {
  static constexpr std::string_view kName = "GetMetricMetadataInput";
  std::optional<std::string> Metric;  // absent, null and "" ask for every metric

  static constexpr auto fields() {
    using record::bounded, record::omitEmpty;
    return std::tuple{
        bounded(
            omitEmpty("metric", &GetMetricMetadataInput::Metric,
                      "Metric name to retrieve metadata for. If omitted, returns metadata for all "
                      "metrics.")),
    };
  }
};

struct MetricMetadata {
  static constexpr std::string_view kName = "MetricMetadata";
  std::string Metric;
  std::string Type;
  std::string Help;
  std::string Unit;

  static constexpr auto fields() {
    using record::field;
    return std::tuple{
        field("metric", &MetricMetadata::Metric),
        field("type", &MetricMetadata::Type),
        field("help", &MetricMetadata::Help),
        field("unit", &MetricMetadata::Unit),
    };
  }
};

struct GetMetricMetadataResult {
  static constexpr std::string_view kName = "GetMetricMetadataResult";
  std::optional<std::vector<MetricMetadata>> Metrics;  // null when the store has no entry
  // Only when the metric asked for has no entry: where its metadata is, or why there is none.
  std::string Hint;
  std::string Note;  // only when cut to the answer budget

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    return std::tuple{field("metrics", &GetMetricMetadataResult::Metrics),
                      omitEmpty("hint", &GetMetricMetadataResult::Hint),
                      omitEmpty("note", &GetMetricMetadataResult::Note)};
  }
};

// The group a metric name belongs to: the text before its first "_", unless there is none or
// the name begins with "_", in which case the whole name. "voip_calls_total" → "voip",
// "up" → "up", "_x_y" → "_x_y". The server's own metrics ("tapwire_mcp_…") form their own
// group, "tapwire_mcp", so that they are not taken for the sensors' ("tapwire_…").
std::string_view metricPrefix(std::string_view name);

// The tools' handlers, also callable without a server. They may run concurrently. An answer
// whose text would pass answerBudget bytes (0: no bound) is cut at whole items, with a note.
// With hints, an empty list_label_values or find_series answer says why when that can be told.
base::Result<ListMetricNamesResult> listMetricNames(std::stop_token stop,
                                                    const promclient::Client& client,
                                                    const ListMetricNamesInput& in,
                                                    std::size_t answerBudget = 0);
base::Result<ListLabelValuesResult> listLabelValues(std::stop_token stop,
                                                    const promclient::Client& client,
                                                    const ListLabelValuesInput& in,
                                                    EmptyAnswerHints* hints = nullptr,
                                                    std::size_t answerBudget = 0);
base::Result<FindSeriesResult> findSeries(std::stop_token stop, const promclient::Client& client,
                                          const FindSeriesInput& in,
                                          EmptyAnswerHints* hints = nullptr,
                                          std::size_t answerBudget = 0);
base::Result<GetMetricMetadataResult> getMetricMetadata(std::stop_token stop,
                                                        const promclient::Client& client,
                                                        const GetMetricMetadataInput& in,
                                                        std::size_t answerBudget = 0);

// Register list_metric_names, list_label_values, find_series and get_metric_metadata. The
// handlers keep a reference to client, which is built before serving starts and lives as long
// as the process.
void AddListMetricNamesTool(mcpserver::Server& server, const promclient::Client& client,
                            std::size_t answerBudget = kDefaultAnswerBudget);
void AddListLabelValuesTool(mcpserver::Server& server, const promclient::Client& client,
                            std::size_t answerBudget = kDefaultAnswerBudget);
void AddFindSeriesTool(mcpserver::Server& server, const promclient::Client& client,
                       std::size_t answerBudget = kDefaultAnswerBudget);
void AddGetMetricMetadataTool(mcpserver::Server& server, const promclient::Client& client,
                              std::size_t answerBudget = kDefaultAnswerBudget);

}  // namespace tapwire::tools
