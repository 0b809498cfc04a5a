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
constexpr std::uint32_t kDefaultCallFlowMaxMessages = 500;

// An empty value is a deliberate setting (MCP_JAEGER_ADDR="" turns the trace store off),
// so only an unset variable falls back.
std::string textSetting(const char* name, std::string_view def) {
  const char* raw = std::getenv(name);
  return raw != nullptr ? std::string(raw) : std::string(def);
}

// A setting that does not parse is reported and replaced by its default: a typo in one
// limit should not keep the server from starting.
template <class T, class Read, class Show>
T orDefault(const char* name, T def, Read read, Show show) {
  auto got = read(name, def);
  if (got) return *got;
  logging::Warn("invalid " + std::string(name) + ", using default",
                {{"err", got.error().text}, {"default", show(def)}});
  return def;
}

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  if (d % hours(1) == nanoseconds(0)) return std::to_string(d / hours(1)) + "h";
  if (d % minutes(1) == nanoseconds(0)) return std::to_string(d / minutes(1)) + "m";
  if (d % seconds(1) == nanoseconds(0)) return std::to_string(d / seconds(1)) + "s";
  return std::to_string(d / milliseconds(1)) + "ms";
}

std::chrono::nanoseconds durationSetting(const char* name, std::chrono::nanoseconds def) {
  return orDefault(name, def, env::Duration, durationText);
}

template <class T>
T countSetting(const char* name, T def) {
  auto show = [](T v) { return v; };
  if constexpr (sizeof(T) == 4)
    return orDefault(name, def, env::Uint32, show);
  else
    return orDefault(name, def, env::Uint64, show);
}

// true/false (or 1/0), in any letter case; unset or empty means def.
base::Result<bool> readBool(const char* name, bool def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return def;
  std::string v(raw);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return std::unexpected(
      base::Error{"invalid value \"" + std::string(raw) + "\": must be true or false"});
}

bool boolSetting(const char* name, bool def) {
  return orDefault(name, def, readBool, [](bool v) { return v ? "true" : "false"; });
}

}  // namespace

config loadConfig() {
  using namespace std::chrono_literals;
  config cfg{};
  cfg.jaegerMaxScan = countSetting<std::uint32_t>("MCP_JAEGER_MAX_SCAN", kDefaultJaegerMaxScan);
  cfg.callFlowMaxMessages =
      countSetting<std::uint32_t>("MCP_CALL_FLOW_MAX_MESSAGES", kDefaultCallFlowMaxMessages);
  cfg.prometheusTimeout = durationSetting("MCP_PROMETHEUS_TIMEOUT", 150s);
  cfg.maxAnswerBytes =
      countSetting<std::uint64_t>("MCP_MAX_ANSWER_BYTES", std::uint64_t{256} << 20);
  cfg.idleTimeout = durationSetting("MCP_IDLE_TIMEOUT", 120s);
  cfg.bodyTimeout = durationSetting("MCP_BODY_TIMEOUT", 60s);
  cfg.sessionIdle = durationSetting("MCP_SESSION_IDLE", 8h);
  cfg.maxSessions = countSetting<std::uint32_t>("MCP_MAX_SESSIONS", 10000);
  cfg.maxCalls = countSetting<std::uint32_t>("MCP_MAX_CALLS", 256);
  cfg.stateless = boolSetting("MCP_STATELESS", false);
  cfg.listenAddr = textSetting("MCP_ADDR", ":8090");
  cfg.logLevel = textSetting("MCP_LOG_LEVEL", "info");
  cfg.logFormat = textSetting("MCP_LOG_FORMAT", "logfmt");
  cfg.prometheusAddr = textSetting("MCP_PROMETHEUS_ADDR", kDefaultPrometheusAddr);
  cfg.jaegerAddr = textSetting("MCP_JAEGER_ADDR", kDefaultJaegerAddr);
  return cfg;
}

}  // namespace tapwire
