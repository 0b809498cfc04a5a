#pragma once

#include "internal/mcp/tools/limits.hpp"
#include "internal/platform/promclient/client.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::tools {

// Registers the six metric tools, in their fixed order: query_metrics, query_metrics_range,
// list_metric_names, list_label_values, find_series, get_metric_metadata; then voip_kpis,
// which computes call figures from the same store. Their handlers keep a
// reference to client, which must outlive the server (it is built once at start-up). Of
// limits they use the answer budget.
void RegisterPrometheusTools(mcpserver::Server& server, const promclient::Client& client,
                             const ToolLimits& limits = {});

}  // namespace tapwire::tools
