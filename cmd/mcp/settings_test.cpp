#include "cmd/mcp/settings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/mcp/config.hpp"
#include "internal/platform/logging/logging.hpp"
#include "testutil/scoped_env.hpp"

namespace tapwire {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::ScopedEnv;

// Every member a declared default reaches.
auto fields(const config& c) {
  return std::tie(c.listenAddr, c.logLevel, c.logFormat, c.prometheusAddr, c.jaegerAddr,
                  c.jaegerMaxScan, c.jaegerMaxRankScan, c.callFlowMaxMessages,
                  c.maxStoreRequestsPerCall, c.toolAnswerBudget, c.prometheusTimeout,
                  c.jaegerTimeout, c.storeCompression, c.maxAnswerBytes, c.maxAnswerMemory,
                  c.ioThreads, c.maxCalls, c.maxCallsPerSession, c.idleTimeout, c.bodyTimeout,
                  c.shutdownGrace, c.sessionIdle, c.maxSessions, c.maxFilterValueLength,
                  c.stateless, c.readyTimeout, c.authMetrics);
}

// Starts from an environment with none of the declared settings.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Setting& s : allSettings())
      unset_.push_back(std::make_unique<ScopedEnv>(std::string(s.name), std::nullopt));
    logging::resetForTest();
    logging::setSinkForTest([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { logging::setSinkForTest({}); }

  std::vector<std::unique_ptr<ScopedEnv>> unset_;
  std::vector<std::string> lines;
};

// A declared default, written out by an operator, reads as leaving the setting unset: the
// listings show what the server does.
TEST_F(SettingsTest, DeclaredDefaultsReadBackAsTheDefault) {
  const config unset = loadConfig();
  for (const Setting& s : allSettings()) {
    if (s.def.empty()) continue;
    SCOPED_TRACE(s.name);
    lines.clear();
    const ScopedEnv written(std::string(s.name), std::string(s.def));
    const config cfg = loadConfig();
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_EQ(cfg.invalid, "");
    EXPECT_TRUE(fields(cfg) == fields(unset));
  }
}

// One rule for every switch; only what a bad value does differs: a scale-out switch keeps
// its default, an access switch stops the start.
TEST_F(SettingsTest, SwitchesShareOneRule) {
  struct Case {
    std::string value;
    std::optional<bool> want;  // nullopt: rejected
  };
  const Case cases[] = {
      {"true", true},   {"TRUE", true},   {"True", true}, {"1", true},
      {"false", false}, {"FALSE", false}, {"0", false},   {"", false},
      {"yes", {}},      {"on", {}},       {" true", {}},  {"2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    {
      lines.clear();
      const ScopedEnv v("MCP_STATELESS", c.value);
      EXPECT_EQ(loadConfig().stateless, c.want.value_or(false));
      EXPECT_EQ(lines.size(), c.want ? 0u : 1u);
    }
    {
      const ScopedEnv token("MCP_AUTH_TOKEN", "t0ken");  // guarding /metrics needs one
      const ScopedEnv v("MCP_AUTH_METRICS", c.value);
      const config cfg = loadConfig();
      EXPECT_EQ(cfg.authMetrics, c.want.value_or(false));
      EXPECT_EQ(cfg.invalid, c.want ? "" : "MCP_AUTH_METRICS must be true or false");
    }
  }
}

TEST(SettingsListingTest, EveryListingNamesEverySetting) {
  const std::string help = settingsHelp();
  const std::string markdown = settingsMarkdown();
  const std::string file = settingsDefaultFile();
  for (const Setting& s : allSettings()) {
    SCOPED_TRACE(s.name);
    const std::string name(s.name);
    EXPECT_THAT(help, HasSubstr("  " + name + " "));
    EXPECT_THAT(markdown, HasSubstr("| `" + name + "` | "));
    EXPECT_THAT(file, HasSubstr(name + "="));
  }
}

}  // namespace
}  // namespace tapwire
