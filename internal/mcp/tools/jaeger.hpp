#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/mcp/tools/limits.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::tools {

// The tool error of every trace tool when no trace store address is configured.
inline constexpr std::string_view kJaegerNotConfigured = "jaeger: MCP_JAEGER_ADDR not configured";

// A trace tool's handler from one that reads the store client: the client is null when no
// store address is configured, and the tool is then still listed but every call of it fails at
// once with kJaegerNotConfigured (after its arguments were checked).
template <class Handler>
auto withTraceStore(std::shared_ptr<const jaegerclient::Client> client, Handler handler) {
  return [client = std::move(client), handler = std::move(handler)]<class In>(
             const mcpserver::CallContext& ctx,
             const In& in) -> std::invoke_result_t<const Handler&, const mcpserver::CallContext&,
                                                   const jaegerclient::Client&, const In&> {
    if (!client) return base::fail(std::string(kJaegerNotConfigured));
    return handler(ctx, *client, in);
  };
}

// One trace by its ID, for get_trace and get_call_flow. An ID that is not 1 to 32 hex digits
// is refused before the store is asked: the store would answer with its number parser's
// message, while the usual mistake is a SIP Call-ID, which a tag search finds.
base::Result<jaegerclient::Trace> fetchTrace(std::stop_token stop,
                                             const jaegerclient::Client& store,
                                             std::string_view traceID);

// Registers the trace tools: search_traces, get_trace, list_trace_tags,
// list_trace_tag_values and get_call_flow, under limits. They share client; with none (no
// store address configured) every call of them fails at once with kJaegerNotConfigured.
void RegisterJaegerTools(mcpserver::Server& server,
                         std::shared_ptr<const jaegerclient::Client> client,
                         const ToolLimits& limits = {});

}  // namespace tapwire::tools
