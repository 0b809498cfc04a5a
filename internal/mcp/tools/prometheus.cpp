#include "internal/mcp/tools/prometheus.hpp"

#include "internal/mcp/tools/metric_discovery.hpp"
#include "internal/mcp/tools/metric_query.hpp"
#include "internal/mcp/tools/voip_kpis.hpp"

namespace tapwire::tools {

void RegisterPrometheusTools(mcpserver::Server& server, const promclient::Client& client) {
  using mcpserver::AddTool;
  AddTool<QueryMetricsInput, QueryMetricsResult>(
      server,
      {.name = "query_metrics",
       .description = "Execute an instant metric query and return labeled sample values."},
      MakeQueryMetricsTool(client));
  AddTool<QueryMetricsRangeInput, QueryMetricsRangeResult>(
      server,
      {.name = "query_metrics_range",
       .description = "Execute a range metric query and return time series data."},
      MakeQueryMetricsRangeTool(client));
  AddTool<ListMetricNamesInput, ListMetricNamesResult>(
      server,
      {.name = "list_metric_names",
       .description = "List all available metric names grouped by prefix. Use by_prefix to "
                      "quickly find VoIP (voip_*) or tapwire (tapwire_*) metrics."},
      MakeListMetricNamesTool(client));
  AddTool<ListLabelValuesInput, ListLabelValuesResult>(
      server,
      {.name = "list_label_values",
       .description = "List all values for a given label name, optionally scoped by selector "
                      "and time range."},
      MakeListLabelValuesTool(client));
  AddTool<FindSeriesInput, FindSeriesResult>(
      server,
      {.name = "find_series",
       .description = "Find all time series matching a selector, returning their full label sets."},
      MakeFindSeriesTool(client));
  AddTool<GetMetricMetadataInput, GetMetricMetadataResult>(
      server,
      {.name = "get_metric_metadata",
       .description = "Retrieve type, help text, and unit for a metric. Omit metric to list all."},
      MakeGetMetricMetadataTool(client));
  AddTool<VoipKpisInput, VoipKpisResult>(
      server, {.name = "voip_kpis", .description = std::string(kVoipKpisDescription)},
      MakeVoipKpisTool(client));
}

}  // namespace tapwire::tools
