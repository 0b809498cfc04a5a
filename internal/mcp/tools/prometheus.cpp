#include "internal/mcp/tools/prometheus.hpp"

#include "internal/mcp/tools/metric_discovery.hpp"
#include "internal/mcp/tools/metric_query.hpp"
#include "internal/mcp/tools/voip_kpis.hpp"

namespace tapwire::tools {

void RegisterPrometheusTools(mcpserver::Server& server, const promclient::Client& client,
                             const ToolLimits& /*limits*/) {
  AddQueryMetricsTool(server, client);
  AddQueryMetricsRangeTool(server, client);
  AddListMetricNamesTool(server, client);
  AddListLabelValuesTool(server, client);
  AddFindSeriesTool(server, client);
  AddGetMetricMetadataTool(server, client);
  AddVoipKpisTool(server, client);
}

}  // namespace tapwire::tools
