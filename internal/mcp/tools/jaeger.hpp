#pragma once

#include <cstdint>
#include <string_view>

#include "lib/httpclient/client.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::tools {

// The tool error of every trace tool when no trace store address is configured.
inline constexpr std::string_view kJaegerNotConfigured = "jaeger: MCP_JAEGER_ADDR not configured";

// The scan budget when the setting is 0.
inline constexpr std::uint32_t kDefaultScanBudget = 500;

// Registers the four trace tools: search_traces, get_trace, list_trace_tags and
// list_trace_tag_values. They share one trace store client made from addr (trailing "/"
// dropped); with an empty addr there is none and every call of the four fails at once with
// kJaegerNotConfigured. maxScan bounds the traces a search reads (0 means
// kDefaultScanBudget). transport carries the headers sent to the store and the observer
// of its requests.
void RegisterJaegerTools(mcpserver::Server& server, std::string_view addr, std::uint32_t maxScan,
                         std::uint64_t maxAnswerBytes = 0,
                         const httpclient::Options& transport = {});

}  // namespace tapwire::tools
