/*
 * Checks what loadConfig makes of the environment: defaults for unset variables, text settings
 * kept exactly as given, and a WARN line plus the default for a number, duration, switch or mode
 * that does not parse or is out of range. The fixture unsets the variables and sends logger output
 * into a vector, so a test can check both the config it gets and every line loadConfig logs. Tests
 * with case tables clear that vector and set the variable inside each loop pass.
 */
#include "cmd/mcp/config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/logging/logging.hpp"
#include "testutil/scoped_env.hpp"

namespace tapwire {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testutil::ScopedEnv;

// Starts every test from an environment with none of the settings and captures what the
// not-yet-configured logger writes.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Resetting the logger before installing the sink means warnings come out in the form used
  // before logging::Setup, which is the form the scan test's regex expects.
  void SetUp() override {
    logging::resetForTest();
    logging::setSinkForTest([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Removes the sink, so nothing logged after this test writes into `lines` once the fixture is
  // destroyed.
  void TearDown() override { logging::setSinkForTest({}); }

  // A test's own ScopedEnv for the same name is a local, so it is destroyed before these members,
  // and the variable goes back to unset.
  ScopedEnv addr_{"MCP_ADDR", std::nullopt};
  ScopedEnv level_{"MCP_LOG_LEVEL", std::nullopt};
  ScopedEnv format_{"MCP_LOG_FORMAT", std::nullopt};
  ScopedEnv prometheus_{"MCP_PROMETHEUS_ADDR", std::nullopt};
  ScopedEnv jaeger_{"MCP_JAEGER_ADDR", std::nullopt};
  ScopedEnv scan_{"MCP_JAEGER_MAX_SCAN", std::nullopt};
  ScopedEnv promTimeout_{"MCP_PROMETHEUS_TIMEOUT", std::nullopt};
  ScopedEnv maxAnswer_{"MCP_MAX_ANSWER_BYTES", std::nullopt};
  ScopedEnv idle_{"MCP_IDLE_TIMEOUT", std::nullopt};
  ScopedEnv body_{"MCP_BODY_TIMEOUT", std::nullopt};
  ScopedEnv sessionIdle_{"MCP_SESSION_IDLE", std::nullopt};
  ScopedEnv maxSessions_{"MCP_MAX_SESSIONS", std::nullopt};
  ScopedEnv maxCalls_{"MCP_MAX_CALLS", std::nullopt};
  ScopedEnv stateless_{"MCP_STATELESS", std::nullopt};
  ScopedEnv ioThreads_{"MCP_IO_THREADS", std::nullopt};
  ScopedEnv jaegerTimeout_{"MCP_JAEGER_TIMEOUT", std::nullopt};
  ScopedEnv compression_{"MCP_STORE_COMPRESSION", std::nullopt};
  // Each captured line keeps its trailing newline, which is why the regexes end in \n.
  std::vector<std::string> lines;
};

// A run with nothing set must log nothing: no default counts as invalid.
TEST_F(LoadConfigTest, UnsetVariablesTakeDefaults) {
  const config cfg = loadConfig();
  EXPECT_EQ(cfg.listenAddr, ":8090");
  EXPECT_EQ(cfg.logLevel, "info");
  EXPECT_EQ(cfg.logFormat, "logfmt");
  EXPECT_EQ(cfg.prometheusAddr, kDefaultPrometheusAddr);
  EXPECT_EQ(cfg.jaegerAddr, kDefaultJaegerAddr);
  EXPECT_EQ(cfg.jaegerMaxScan, 500u);
  EXPECT_THAT(lines, IsEmpty());
}

// Unlike the previous test, set-but-empty text is kept as empty and does not take the default.
TEST_F(LoadConfigTest, EmptyTextSettingsStayEmpty) {
  const ScopedEnv addr("MCP_ADDR", "");
  const ScopedEnv level("MCP_LOG_LEVEL", "");
  const ScopedEnv format("MCP_LOG_FORMAT", "");
  const ScopedEnv prometheus("MCP_PROMETHEUS_ADDR", "");
  const ScopedEnv jaeger("MCP_JAEGER_ADDR", "");
  const config cfg = loadConfig();
  EXPECT_EQ(cfg.listenAddr, "");
  EXPECT_EQ(cfg.logLevel, "");
  EXPECT_EQ(cfg.logFormat, "");
  EXPECT_EQ(cfg.prometheusAddr, "");
  EXPECT_EQ(cfg.jaegerAddr, "");
}

// Spaces, upper case and a value that is not a URL all pass through unchanged and without a
// warning.
TEST_F(LoadConfigTest, TextSettingsAreTakenVerbatim) {
  const ScopedEnv addr("MCP_ADDR", " 127.0.0.1:9000 ");
  const ScopedEnv level("MCP_LOG_LEVEL", "DEBUG");
  const ScopedEnv format("MCP_LOG_FORMAT", "JSON");
  const ScopedEnv prometheus("MCP_PROMETHEUS_ADDR", "not a url");
  const ScopedEnv jaeger("MCP_JAEGER_ADDR", "http://jaeger:16686/base/");
  const config cfg = loadConfig();
  EXPECT_EQ(cfg.listenAddr, " 127.0.0.1:9000 ");
  EXPECT_EQ(cfg.logLevel, "DEBUG");
  EXPECT_EQ(cfg.logFormat, "JSON");
  EXPECT_EQ(cfg.prometheusAddr, "not a url");
  EXPECT_EQ(cfg.jaegerAddr, "http://jaeger:16686/base/");
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(LoadConfigTest, BadScanBudgetWarnsAndFallsBackTo500) {
  struct Case {
    std::string value;
    std::uint32_t want;
    bool warns;
  };
  // For numbers, an empty value acts as unset. "007" reads as 7. "4294967296" is one past the
  // largest uint32 and warns. " 5" warns, although text settings keep their spaces.
  const Case cases[] = {
      {"", 500, false},          {"0", 0, false},
      {"007", 7, false},         {"4294967295", 4294967295u, false},
      {"abc", 500, true},        {"-5", 500, true},
      {"1e3", 500, true},        {" 5", 500, true},
      {"4294967296", 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Cleared so each case sees only the lines from its own loadConfig call.
    lines.clear();
    // Declared inside the loop, so the variable returns to unset at the end of each pass.
    const ScopedEnv scan("MCP_JAEGER_MAX_SCAN", c.value);
    EXPECT_EQ(loadConfig().jaegerMaxScan, c.want);
    if (!c.warns) {
      EXPECT_THAT(lines, IsEmpty());
      continue;
    }
    // The logger is not configured yet, so the warning takes its initial, dated form.
    EXPECT_THAT(lines, ElementsAre(MatchesRegex(
                           "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WARN invalid "
                           "MCP_JAEGER_MAX_SCAN, using default err=\"invalid value "
                           "\\\\\"" +
                           c.value + "\\\\\": must be a non-negative integer\" default=500\n")));
  }
}

// 0 is accepted as its own value (none) rather than replaced by the default of 500. The log is
// checked before the bad value is set, so the single expected line belongs to "many".
TEST_F(LoadConfigTest, CallFlowBoundDefaultsTo500) {
  const ScopedEnv unset("MCP_CALL_FLOW_MAX_MESSAGES", std::nullopt);
  EXPECT_EQ(loadConfig().callFlowMaxMessages, 500u);
  {
    const ScopedEnv none("MCP_CALL_FLOW_MAX_MESSAGES", "0");
    EXPECT_EQ(loadConfig().callFlowMaxMessages, 0u);
  }
  EXPECT_THAT(lines, IsEmpty());
  const ScopedEnv bad("MCP_CALL_FLOW_MAX_MESSAGES", "many");
  EXPECT_EQ(loadConfig().callFlowMaxMessages, 500u);
  EXPECT_THAT(lines, ElementsAre(MatchesRegex(".* WARN invalid MCP_CALL_FLOW_MAX_MESSAGES, using "
                                              "default err=.* default=500\n")));
}

TEST_F(LoadConfigTest, LimitsHaveDefaultsAndFallBackWhenInvalid) {
  using namespace std::chrono_literals;
  config cfg = loadConfig();
  EXPECT_EQ(cfg.prometheusTimeout, 150s);
  EXPECT_EQ(cfg.maxAnswerBytes, 268435456u);
  EXPECT_EQ(cfg.idleTimeout, 120s);
  EXPECT_EQ(cfg.bodyTimeout, 60s);
  EXPECT_EQ(cfg.sessionIdle, 8h);
  EXPECT_EQ(cfg.maxSessions, 10000u);
  EXPECT_EQ(cfg.maxCalls, 256u);
  EXPECT_EQ(cfg.ioThreads, 1u);
  EXPECT_THAT(lines, IsEmpty());

  // A timeout of "0" is kept as 0s and MCP_MAX_CALLS "8" is taken as given; only "2 minutes" is
  // rejected. That makes exactly one WARN line, which shows the 120s default written as 2m.
  const ScopedEnv timeout("MCP_PROMETHEUS_TIMEOUT", "0");
  const ScopedEnv calls("MCP_MAX_CALLS", "8");
  const ScopedEnv idle("MCP_IDLE_TIMEOUT", "2 minutes");
  cfg = loadConfig();
  EXPECT_EQ(cfg.prometheusTimeout, 0s);
  EXPECT_EQ(cfg.maxCalls, 8u);
  EXPECT_EQ(cfg.idleTimeout, 120s);
  EXPECT_THAT(lines, ElementsAre(MatchesRegex(".* WARN invalid MCP_IDLE_TIMEOUT, using default "
                                              "err=.* default=2m\n")));
}

TEST_F(LoadConfigTest, TraceStoreTimeoutAndCompression) {
  using namespace std::chrono_literals;
  using httpclient::Compression;
  struct Case {
    std::string timeout, compression;
    std::chrono::nanoseconds wantTimeout;
    Compression wantCompression;
    std::string warns;  // the setting a warning names, or empty
  };
  // Mode names are case sensitive: "on" parses but "ON" warns and falls back to Auto. An empty
  // value for either setting gives its default silently.
  const Case cases[] = {
      {"", "", 15s, Compression::Auto, ""},
      {"0", "on", 0s, Compression::On, ""},
      {"1m", "off", 60s, Compression::Off, ""},
      {"2s", "auto", 2s, Compression::Auto, ""},
      {"soon", "", 15s, Compression::Auto, "MCP_JAEGER_TIMEOUT"},
      {"", "gzip", 15s, Compression::Auto, "MCP_STORE_COMPRESSION"},
      {"", "ON", 15s, Compression::Auto, "MCP_STORE_COMPRESSION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout + " " + c.compression);
    lines.clear();
    // Both variables are set in every case, so `warns` pins down which of the two a warning names.
    const ScopedEnv timeout("MCP_JAEGER_TIMEOUT", c.timeout);
    const ScopedEnv compression("MCP_STORE_COMPRESSION", c.compression);
    const config cfg = loadConfig();
    EXPECT_EQ(cfg.jaegerTimeout, c.wantTimeout);
    EXPECT_EQ(cfg.storeCompression, c.wantCompression);
    if (c.warns.empty())
      EXPECT_THAT(lines, IsEmpty());
    else
      EXPECT_THAT(lines,
                  ElementsAre(MatchesRegex(".* WARN invalid " + c.warns + ", using default .*\n")));
  }
}

TEST_F(LoadConfigTest, IOThreadsTakeOneToSixtyFour) {
  struct Case {
    std::string value;
    std::uint32_t want;
    bool warns;
  };
  // The accepted range is 1 to 64 inclusive. 0 and 65 fall outside it and, like "two", warn and
  // give 1.
  const Case cases[] = {
      {"", 1, false}, {"4", 4, false}, {"64", 64, false},
      {"0", 1, true}, {"65", 1, true}, {"two", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    const ScopedEnv threads("MCP_IO_THREADS", c.value);
    EXPECT_EQ(loadConfig().ioThreads, c.want);
    if (c.warns)
      EXPECT_THAT(lines, ElementsAre(MatchesRegex(
                             ".* WARN invalid MCP_IO_THREADS, using default err=.* default=1\n")));
    else
      EXPECT_THAT(lines, IsEmpty());
  }
}

TEST_F(LoadConfigTest, StatelessIsOffUnlessSetTrue) {
  // Checks the value with nothing set, since the fixture leaves MCP_STATELESS unset.
  EXPECT_FALSE(loadConfig().stateless);
  struct Case {
    std::string value;
    bool want;
    bool warns;
  };
  // Unlike compression modes, switches accept "TRUE" as well as "true", and also "1" and "0". An
  // empty value is false without a warning, while "yes" and a leading space are rejected.
  const Case cases[] = {
      {"true", true, false}, {"TRUE", true, false}, {"1", true, false},   {"false", false, false},
      {"0", false, false},   {"", false, false},    {"yes", false, true}, {" true", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    const ScopedEnv stateless("MCP_STATELESS", c.value);
    EXPECT_EQ(loadConfig().stateless, c.want);
    if (c.warns) {
      EXPECT_THAT(lines, ElementsAre(MatchesRegex(
                             ".* WARN invalid MCP_STATELESS, using default err=\"invalid value "
                             "\\\\\".*\\\\\": must be true or false\" default=false\n")));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace tapwire
