#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/httpclient/client.hpp"

namespace tapwire {

// config holds the settings of the process, read once from the environment at start-up
// and passed by value afterwards; nothing changes it. Each member is declared, with its
// variable, default and help, in cmd/mcp/settings.cpp; a duration or count of 0 means none.
struct config {
  std::string listenAddr;                             // MCP_ADDR
  std::string logLevel;                               // MCP_LOG_LEVEL
  std::string logFormat;                              // MCP_LOG_FORMAT
  std::string prometheusAddr;                         // MCP_PROMETHEUS_ADDR
  std::string jaegerAddr;                             // MCP_JAEGER_ADDR
  std::uint32_t jaegerMaxScan;                        // MCP_JAEGER_MAX_SCAN
  std::uint32_t jaegerMaxRankScan;                    // MCP_JAEGER_MAX_RANK_SCAN
  std::uint32_t callFlowMaxMessages;                  // MCP_CALL_FLOW_MAX_MESSAGES
  std::uint32_t maxStoreRequestsPerCall;              // MCP_MAX_STORE_REQUESTS_PER_CALL
  std::uint64_t toolAnswerBudget;                     // MCP_TOOL_ANSWER_BUDGET
  std::chrono::nanoseconds prometheusTimeout;         // MCP_PROMETHEUS_TIMEOUT
  std::chrono::nanoseconds jaegerTimeout;             // MCP_JAEGER_TIMEOUT
  httpclient::Compression storeCompression;           // MCP_STORE_COMPRESSION
  std::uint64_t maxAnswerBytes;                       // MCP_MAX_ANSWER_BYTES
  std::uint64_t maxAnswerMemory;                      // MCP_MAX_ANSWER_MEMORY
  std::uint32_t ioThreads;                            // MCP_IO_THREADS
  std::uint32_t maxCalls;                             // MCP_MAX_CALLS
  std::uint32_t maxCallsPerSession;                   // MCP_MAX_CALLS_PER_SESSION
  std::chrono::nanoseconds idleTimeout;               // MCP_IDLE_TIMEOUT
  std::chrono::nanoseconds bodyTimeout;               // MCP_BODY_TIMEOUT
  std::chrono::nanoseconds shutdownGrace;             // MCP_SHUTDOWN_GRACE
  std::chrono::nanoseconds sessionIdle;               // MCP_SESSION_IDLE
  std::uint32_t maxSessions;                          // MCP_MAX_SESSIONS
  std::uint32_t maxFilterValueLength;                 // MCP_MAX_FILTER_VALUE_LENGTH
  bool stateless;                                     // MCP_STATELESS
  std::chrono::nanoseconds readyTimeout;              // MCP_READY_TIMEOUT
  std::optional<std::string> authToken;               // MCP_AUTH_TOKEN
  std::string authTokenFile;                          // MCP_AUTH_TOKEN_FILE, "" when unset
  bool authMetrics = false;                           // MCP_AUTH_METRICS
  std::vector<httpclient::Header> prometheusHeaders;  // MCP_PROMETHEUS_HEADERS[_FILE]
  std::vector<httpclient::Header> jaegerHeaders;      // MCP_JAEGER_HEADERS[_FILE]
  // Why these settings cannot be served, for the one ERROR line of a failed start; empty when
  // they can. It names the setting, never a secret value.
  std::string invalid;
};

// The headers a MCP_*_HEADERS setting names: a JSON object of header names to text values.
// The error names the setting and, where it helps, the header, never a value.
base::Result<std::vector<httpclient::Header>> parseHeaders(std::string_view setting,
                                                           std::string_view text);

// The base URLs used when MCP_PROMETHEUS_ADDR / MCP_JAEGER_ADDR are unset; set by the build.
extern const std::string_view kDefaultPrometheusAddr;
extern const std::string_view kDefaultJaegerAddr;

// loadConfig reads every declared setting. A text variable that is set, even to the empty
// text, is used unchanged; only an unset one takes its default. A number, duration or
// switch that does not parse gets a WARN record and its default, except where a wrong guess
// would open access (MCP_AUTH_METRICS): that sets invalid. Call it before logging::Setup
// and before any thread starts, since it reads the environment.
config loadConfig();

}  // namespace tapwire
