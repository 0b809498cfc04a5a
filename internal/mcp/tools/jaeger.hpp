#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/platform/jaegerclient/client.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::tools {

// The tool error of every trace tool when no trace store address is configured.
inline constexpr std::string_view kJaegerNotConfigured = "jaeger: MCP_JAEGER_ADDR not configured";

// The scan budget when the setting is 0.
inline constexpr std::uint32_t kDefaultScanBudget = 500;

// The messages (and RTP streams) one get_call_flow answer writes when no setting says
// otherwise. A call of hours with session refreshes stays well under it; beyond it the head
// and the tail of the call are kept.
inline constexpr std::uint32_t kDefaultCallFlowMaxMessages = 500;

// Registers the trace tools: search_traces, get_trace, list_trace_tags,
// list_trace_tag_values and get_call_flow. They share client; with none (no store address
// configured) every call of them fails at once with kJaegerNotConfigured. maxScan bounds the
// traces a search reads (0 means kDefaultScanBudget); callFlowMaxMessages the messages and
// streams one call flow writes (0: no bound).
void RegisterJaegerTools(mcpserver::Server& server,
                         std::shared_ptr<const jaegerclient::Client> client, std::uint32_t maxScan,
                         std::uint32_t callFlowMaxMessages = kDefaultCallFlowMaxMessages);

}  // namespace tapwire::tools
