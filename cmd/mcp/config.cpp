#include "cmd/mcp/config.hpp"

#include <cstdlib>

#include "internal/platform/env/env.hpp"
#include "internal/platform/logging/logging.hpp"

#if !defined(TAPWIRE_DEFAULT_PROMETHEUS_ADDR) || !defined(TAPWIRE_DEFAULT_JAEGER_ADDR)
#error "the build must define TAPWIRE_DEFAULT_PROMETHEUS_ADDR and TAPWIRE_DEFAULT_JAEGER_ADDR"
#endif

namespace tapwire {

const std::string_view kDefaultPrometheusAddr = TAPWIRE_DEFAULT_PROMETHEUS_ADDR;
const std::string_view kDefaultJaegerAddr = TAPWIRE_DEFAULT_JAEGER_ADDR;

namespace {

constexpr std::uint32_t kDefaultJaegerMaxScan = 500;

// An empty value is a deliberate setting (MCP_JAEGER_ADDR="" turns the trace store off),
// so only an unset variable falls back.
std::string textSetting(const char* name, std::string_view def) {
  const char* raw = std::getenv(name);
  return raw != nullptr ? std::string(raw) : std::string(def);
}

}  // namespace

config loadConfig() {
  config cfg{};
  if (auto scan = env::Uint32("MCP_JAEGER_MAX_SCAN", kDefaultJaegerMaxScan); scan) {
    cfg.jaegerMaxScan = *scan;
  } else {
    logging::Warn("invalid MCP_JAEGER_MAX_SCAN, using default",
                  {{"err", scan.error().text}, {"default", kDefaultJaegerMaxScan}});
    cfg.jaegerMaxScan = kDefaultJaegerMaxScan;
  }
  cfg.listenAddr = textSetting("MCP_ADDR", ":8090");
  cfg.logLevel = textSetting("MCP_LOG_LEVEL", "info");
  cfg.logFormat = textSetting("MCP_LOG_FORMAT", "logfmt");
  cfg.prometheusAddr = textSetting("MCP_PROMETHEUS_ADDR", kDefaultPrometheusAddr);
  cfg.jaegerAddr = textSetting("MCP_JAEGER_ADDR", kDefaultJaegerAddr);
  return cfg;
}

}  // namespace tapwire
