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
// and passed by value afterwards; nothing changes it.
struct config {
  std::string listenAddr;       // MCP_ADDR, default ":8090"
  std::string logLevel;         // MCP_LOG_LEVEL, default "info"
  std::string logFormat;        // MCP_LOG_FORMAT, default "logfmt"
  std::string prometheusAddr;   // MCP_PROMETHEUS_ADDR, default kDefaultPrometheusAddr
  std::string jaegerAddr;       // MCP_JAEGER_ADDR, default kDefaultJaegerAddr
  std::uint32_t jaegerMaxScan;  // MCP_JAEGER_MAX_SCAN, default 500; 0 is kept as 0
  // get_call_flow: MCP_CALL_FLOW_MAX_MESSAGES, default 500; 0: no bound.
  std::uint32_t callFlowMaxMessages;

  // Limits; a duration of 0 means none.
  std::chrono::nanoseconds prometheusTimeout;  // MCP_PROMETHEUS_TIMEOUT, default 150s
  std::chrono::nanoseconds jaegerTimeout;      // MCP_JAEGER_TIMEOUT, default 15s
  // MCP_STORE_COMPRESSION: auto (default: gzip from stores off loopback), on, off.
  httpclient::Compression storeCompression;
  std::uint64_t maxAnswerBytes;          // MCP_MAX_ANSWER_BYTES, default 256 MiB
  std::chrono::nanoseconds idleTimeout;  // MCP_IDLE_TIMEOUT, default 120s
  std::chrono::nanoseconds bodyTimeout;  // MCP_BODY_TIMEOUT, default 60s
  std::chrono::nanoseconds sessionIdle;  // MCP_SESSION_IDLE, default 8h
  std::uint32_t maxSessions;             // MCP_MAX_SESSIONS, default 10000
  std::uint32_t maxCalls;                // MCP_MAX_CALLS, default 256
  std::uint32_t ioThreads;               // MCP_IO_THREADS, default 1

  // Scale-out.
  bool stateless;  // MCP_STATELESS, default false: no MCP sessions, any replica serves any POST
  // Operations: readiness, access control, headers sent to the stores.
  std::chrono::nanoseconds readyTimeout;              // MCP_READY_TIMEOUT, default 2s
  std::optional<std::string> authToken;               // MCP_AUTH_TOKEN
  std::string authTokenFile;                          // MCP_AUTH_TOKEN_FILE, "" when unset
  bool authMetrics = false;                           // MCP_AUTH_METRICS, default false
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

// loadConfig reads the settings. A text variable that is set, even to the empty text, is
// used unchanged; only an unset one takes its default. A number or duration that does not
// parse gets a WARN record and its default. Call it before logging::Setup
// and before any thread starts, since it reads the environment.
config loadConfig();

}  // namespace tapwire
