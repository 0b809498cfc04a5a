#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
};

// The base URLs used when MCP_PROMETHEUS_ADDR / MCP_JAEGER_ADDR are unset; set by the build.
extern const std::string_view kDefaultPrometheusAddr;
extern const std::string_view kDefaultJaegerAddr;

// loadConfig reads the settings. A text variable that is set, even to the empty text, is
// used unchanged; only an unset one takes its default. MCP_JAEGER_MAX_SCAN that is not a
// plain unsigned 32-bit decimal gets a WARN record and 500. Call it before logging::Setup
// and before any thread starts, since it reads the environment.
config loadConfig();

}  // namespace tapwire
