#include "cmd/mcp/config.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/platform/auth/token.hpp"
#include "internal/platform/env/env.hpp"
#include "internal/platform/logging/logging.hpp"
#include "lib/base/quote.hpp"

#if !defined(TAPWIRE_DEFAULT_PROMETHEUS_ADDR) || !defined(TAPWIRE_DEFAULT_JAEGER_ADDR)
#error "the build must define TAPWIRE_DEFAULT_PROMETHEUS_ADDR and TAPWIRE_DEFAULT_JAEGER_ADDR"
#endif

namespace tapwire {

const std::string_view kDefaultPrometheusAddr = TAPWIRE_DEFAULT_PROMETHEUS_ADDR;
const std::string_view kDefaultJaegerAddr = TAPWIRE_DEFAULT_JAEGER_ADDR;

namespace {

constexpr std::uint32_t kDefaultJaegerMaxScan = 500;
constexpr std::uint32_t kDefaultCallFlowMaxMessages = 500;
constexpr std::uint32_t kMaxIOThreads = 64;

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

// An I/O thread count: 1 to kMaxIOThreads; anything else is reported and replaced by def.
base::Result<std::uint32_t> readThreads(const char* name, std::uint32_t def) {
  auto n = env::Uint32(name, def);
  if (!n) return n;
  if (*n == 0 || *n > kMaxIOThreads)
    return std::unexpected(base::Error{"invalid value \"" + std::string(std::getenv(name)) +
                                       "\": must be 1 to " + std::to_string(kMaxIOThreads)});
  return n;
}

base::Result<httpclient::Compression> readCompression(const char* name,
                                                      httpclient::Compression def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return def;
  const std::string_view v(raw);
  if (v == "auto") return httpclient::Compression::Auto;
  if (v == "on") return httpclient::Compression::On;
  if (v == "off") return httpclient::Compression::Off;
  return std::unexpected(
      base::Error{"invalid value \"" + std::string(raw) + "\": must be auto, on or off"});
}

std::string compressionText(httpclient::Compression c) {
  return c == httpclient::Compression::On    ? "on"
         : c == httpclient::Compression::Off ? "off"
                                             : "auto";
}

bool boolSetting(const char* name, bool def) {
  return orDefault(name, def, readBool, [](bool v) { return v ? "true" : "false"; });
}

// The operations settings; a value that cannot be served sets cfg.invalid (the first one).
void loadOpsSettings(config& cfg) {
  using namespace std::chrono_literals;
  cfg.readyTimeout = durationSetting("MCP_READY_TIMEOUT", 2s);
  auto fail = [&cfg](std::string why) {
    if (cfg.invalid.empty()) cfg.invalid = std::move(why);
  };
  const char* token = std::getenv("MCP_AUTH_TOKEN");
  const char* tokenFile = std::getenv("MCP_AUTH_TOKEN_FILE");
  if (token != nullptr && tokenFile != nullptr)
    fail("MCP_AUTH_TOKEN and MCP_AUTH_TOKEN_FILE are both set: set one of them");
  if (token != nullptr) {
    if (*token == '\0') fail("MCP_AUTH_TOKEN is empty");
    cfg.authToken = token;
  }
  if (tokenFile != nullptr) {
    if (*tokenFile == '\0') fail("MCP_AUTH_TOKEN_FILE is empty");
    cfg.authTokenFile = tokenFile;
  }
  const std::string metrics = textSetting("MCP_AUTH_METRICS", "false");
  if (metrics == "true" || metrics == "1")
    cfg.authMetrics = true;
  else if (metrics != "false" && metrics != "0" && !metrics.empty())
    fail("MCP_AUTH_METRICS must be true or false");

  auto headers = [&](const std::string& setting, std::vector<httpclient::Header>& out) {
    const char* inline_ = std::getenv(setting.c_str());
    const char* file = std::getenv((setting + "_FILE").c_str());
    if (inline_ != nullptr && file != nullptr)
      return fail(setting + " and " + setting + "_FILE are both set: set one of them");
    std::string text;
    std::string name = setting;
    if (inline_ != nullptr) text = inline_;
    if (file != nullptr) {
      name += "_FILE";
      auto read = auth::readFile(file);
      if (!read) return fail(name + ": " + read.error().text);
      text = std::move(*read);
    }
    auto parsed = parseHeaders(name, text);
    if (!parsed) return fail(parsed.error().text);
    out = std::move(*parsed);
  };
  headers("MCP_PROMETHEUS_HEADERS", cfg.prometheusHeaders);
  headers("MCP_JAEGER_HEADERS", cfg.jaegerHeaders);
}

}  // namespace

base::Result<std::vector<httpclient::Header>> parseHeaders(std::string_view setting,
                                                           std::string_view text) {
  const std::string name(setting);
  std::vector<httpclient::Header> out;
  // Blank means none, as an unset variable does.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  // Parsed without exceptions, whose texts would quote the value.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return base::fail(name + ": not valid JSON");
  if (!value.is_object())
    return base::fail(name + ": must be a JSON object of header names to text values");
  for (const auto& [header, v] : value.items()) {
    if (!v.is_string())
      return base::fail(name + ": the value of header " + base::quote(header) + " is not a string");
    if (std::string fault = httpclient::headerFault(header, v.get_ref<const std::string&>());
        !fault.empty())
      return base::fail(name + ": " + fault);
    out.push_back({header, v.get<std::string>()});
  }
  return out;
}

config loadConfig() {
  using namespace std::chrono_literals;
  config cfg{};
  cfg.jaegerMaxScan = countSetting<std::uint32_t>("MCP_JAEGER_MAX_SCAN", kDefaultJaegerMaxScan);
  cfg.callFlowMaxMessages =
      countSetting<std::uint32_t>("MCP_CALL_FLOW_MAX_MESSAGES", kDefaultCallFlowMaxMessages);
  cfg.prometheusTimeout = durationSetting("MCP_PROMETHEUS_TIMEOUT", 150s);
  cfg.jaegerTimeout = durationSetting("MCP_JAEGER_TIMEOUT", 15s);
  cfg.storeCompression = orDefault("MCP_STORE_COMPRESSION", httpclient::Compression::Auto,
                                   readCompression, compressionText);
  cfg.maxAnswerBytes =
      countSetting<std::uint64_t>("MCP_MAX_ANSWER_BYTES", std::uint64_t{256} << 20);
  cfg.idleTimeout = durationSetting("MCP_IDLE_TIMEOUT", 120s);
  cfg.bodyTimeout = durationSetting("MCP_BODY_TIMEOUT", 60s);
  cfg.sessionIdle = durationSetting("MCP_SESSION_IDLE", 8h);
  cfg.maxSessions = countSetting<std::uint32_t>("MCP_MAX_SESSIONS", 10000);
  cfg.maxCalls = countSetting<std::uint32_t>("MCP_MAX_CALLS", 256);
  cfg.ioThreads =
      orDefault("MCP_IO_THREADS", std::uint32_t{1}, readThreads, [](std::uint32_t v) { return v; });
  cfg.stateless = boolSetting("MCP_STATELESS", false);
  cfg.listenAddr = textSetting("MCP_ADDR", ":8090");
  cfg.logLevel = textSetting("MCP_LOG_LEVEL", "info");
  cfg.logFormat = textSetting("MCP_LOG_FORMAT", "logfmt");
  cfg.prometheusAddr = textSetting("MCP_PROMETHEUS_ADDR", kDefaultPrometheusAddr);
  cfg.jaegerAddr = textSetting("MCP_JAEGER_ADDR", kDefaultJaegerAddr);
  loadOpsSettings(cfg);
  return cfg;
}

}  // namespace tapwire
