#include "internal/mcp/tools/jaeger.hpp"

#include <memory>

#include "internal/mcp/tools/call_flow.hpp"
#include "internal/mcp/tools/trace_search.hpp"
#include "internal/mcp/tools/trace_tags.hpp"
#include "internal/mcp/tools/trace_tree.hpp"
#include "internal/platform/jaegerclient/client.hpp"

namespace tapwire::tools {

void RegisterJaegerTools(mcpserver::Server& server,
                         std::shared_ptr<const jaegerclient::Client> client, std::uint32_t maxScan,
                         std::uint32_t callFlowMaxMessages, std::uint32_t maxStoreRequests) {
  const std::uint32_t budget = maxScan > 0 ? maxScan : kDefaultScanBudget;
  AddSearchTracesTool(server, client, budget, maxStoreRequests);
  AddGetTraceTool(server, client);
  AddListTraceTagsTool(server, client, maxStoreRequests);
  AddListTraceTagValuesTool(server, client, maxStoreRequests);
  AddGetCallFlowTool(server, std::move(client), callFlowMaxMessages);
}

}  // namespace tapwire::tools
