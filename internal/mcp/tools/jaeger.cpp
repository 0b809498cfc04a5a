/*
 * Fetches one trace by ID and registers the five trace tools on a server, all sharing one store
 * client. fetchTrace refuses IDs that are not 1 to 32 hex digits before any store request.
 * RegisterJaegerTools turns the configured limits into a plain scan budget and a larger-or-equal
 * rank budget, then hands each tool its share.
 */
#include "internal/mcp/tools/jaeger.hpp"

#include <algorithm>
#include <memory>

#include "internal/mcp/tools/call_flow.hpp"
#include "internal/mcp/tools/trace_search.hpp"
#include "internal/mcp/tools/trace_tags.hpp"
#include "internal/mcp/tools/trace_tree.hpp"
#include "internal/platform/jaegerclient/client.hpp"

namespace tapwire::tools {

base::Result<jaegerclient::Trace> fetchTrace(std::stop_token stop,
                                             const jaegerclient::Client& store,
                                             std::string_view traceID) {
  // Anything longer than 32 characters, or holding a character outside 0-9, a-f and A-F such as
  // '@' or '-', is not hex.
  const bool hex =
      traceID.size() <= 32 && std::all_of(traceID.begin(), traceID.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  // The empty ID keeps the client's own message.
  if (!hex)
    return base::fail(base::quoteArg(traceID) +
                      " is not a trace ID (1 to 32 hex digits); for a SIP Call-ID, "
                      "search_traces {\"tags\": {\"voip.call_id\": " +
                      base::quoteArg(traceID) + "}} finds its call's trace");
  return store.GetTrace(stop, traceID);
}

void RegisterJaegerTools(mcpserver::Server& server,
                         std::shared_ptr<const jaegerclient::Client> client,
                         const ToolLimits& limits) {
  // With maxScan 0 and maxRankScan 0, budget is 500 and rank is max(500, 5000) = 5000; with
  // maxScan 8000 and maxRankScan 0, rank becomes max(8000, 5000) = 8000.
  const std::uint32_t budget = limits.maxScan > 0 ? limits.maxScan : kDefaultScanBudget;
  // A ranking never reads less than a filtered search may.
  const std::uint32_t rank =
      std::max(budget, limits.maxRankScan > 0 ? limits.maxRankScan : kDefaultRankBudget);
  AddSearchTracesTool(server, client, budget, limits.maxStoreRequests, limits.answerBudget, rank);
  AddGetTraceTool(server, client, limits.answerBudget);
  AddListTraceTagsTool(server, client, limits.maxStoreRequests, limits.answerBudget);
  AddListTraceTagValuesTool(server, client, limits.maxStoreRequests, limits.answerBudget);
  // The client is moved only into the last tool, after every earlier adder has taken its own copy
  // of the pointer.
  AddGetCallFlowTool(server, std::move(client), limits.callFlowMaxMessages, limits.answerBudget);
}

}  // namespace tapwire::tools
