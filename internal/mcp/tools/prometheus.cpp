/*
 * Registers the metric query and discovery tools and voip_kpis on one server in a fixed order,
 * giving every handler the same client and the answer budget from limits.
 */
#include "internal/mcp/tools/prometheus.hpp"

#include "internal/mcp/tools/metric_discovery.hpp"
#include "internal/mcp/tools/metric_query.hpp"
#include "internal/mcp/tools/voip_kpis.hpp"

namespace tapwire::tools {

void RegisterPrometheusTools(mcpserver::Server& server, const promclient::Client& client,
                             const ToolLimits& limits) {
  const std::size_t budget = limits.answerBudget;
  AddQueryMetricsTool(server, client, budget);
  AddQueryMetricsRangeTool(server, client, budget);
  AddListMetricNamesTool(server, client, budget);
  AddListLabelValuesTool(server, client, budget);
  AddFindSeriesTool(server, client, budget);
  AddGetMetricMetadataTool(server, client, budget);
  AddVoipKpisTool(server, client, budget);
}

}  // namespace tapwire::tools
