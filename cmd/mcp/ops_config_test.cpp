/*
 * Tests how loadConfig turns the environment into config, and how parseHeaders checks a header
 * object on its own. Each fixture test starts with every readiness, token and header variable
 * unset and sets only what it checks. It then reads config's fields, or the single refusal left in
 * invalid. Logging is reset and sent to a sink that drops every line, so warnings written while
 * loading stay out of the test output. Helper files go to the temp directory and are removed when
 * the fixture is destroyed.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/mcp/config.hpp"
#include "internal/platform/logging/logging.hpp"
#include "testutil/scoped_env.hpp"

namespace tapwire {
namespace {

using ::testing::IsEmpty;
using testutil::ScopedEnv;

class OpsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is reset before the discarding sink is installed, and TearDown hands back an
    // empty sink. No test sees the previous test's logger settings.
    logging::resetForTest();
    logging::setSinkForTest([](std::string_view) {});
  }
  void TearDown() override { logging::setSinkForTest({}); }
  // The temp file's name carries the process ID, so test binaries running at once never share a
  // file. For example, name "jaeger" in process 4242 gives ops_config_4242_jaeger. The path is
  // recorded so that the destructor can delete it, and it is returned as text because the settings
  // take file paths as strings.
  std::string file(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("ops_config_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(path) << text;
    files_.push_back(path);
    return path.string();
  }
  ~OpsConfigTest() override {
    // filesystem::remove returns false for a file that is already gone, so a test that deleted its
    // own file does not fail here.
    for (const auto& f : files_) std::filesystem::remove(f);
  }

  // Each member holds its variable unset for as long as the fixture lives. A token or header set
  // in the shell that runs the tests therefore cannot change what loadConfig reads.
  ScopedEnv ready_{"MCP_READY_TIMEOUT", std::nullopt};
  ScopedEnv token_{"MCP_AUTH_TOKEN", std::nullopt};
  ScopedEnv tokenFile_{"MCP_AUTH_TOKEN_FILE", std::nullopt};
  ScopedEnv metrics_{"MCP_AUTH_METRICS", std::nullopt};
  ScopedEnv promHeaders_{"MCP_PROMETHEUS_HEADERS", std::nullopt};
  ScopedEnv promHeadersFile_{"MCP_PROMETHEUS_HEADERS_FILE", std::nullopt};
  ScopedEnv jaegerHeaders_{"MCP_JAEGER_HEADERS", std::nullopt};
  ScopedEnv jaegerHeadersFile_{"MCP_JAEGER_HEADERS_FILE", std::nullopt};
  std::vector<std::filesystem::path> files_;
};

// With nothing set: readiness waits 2s, there is no token or token file, /metrics stays open, no
// extra headers are sent, and an empty invalid lets start-up go on.
TEST_F(OpsConfigTest, DefaultsServeOpenWithNoHeaders) {
  const config cfg = loadConfig();
  EXPECT_EQ(cfg.readyTimeout, std::chrono::seconds(2));
  EXPECT_FALSE(cfg.authToken.has_value());
  EXPECT_EQ(cfg.authTokenFile, "");
  EXPECT_FALSE(cfg.authMetrics);
  EXPECT_THAT(cfg.prometheusHeaders, IsEmpty());
  EXPECT_THAT(cfg.jaegerHeaders, IsEmpty());
  EXPECT_EQ(cfg.invalid, "");
}

// Every refusal names the setting and the rule it broke but never echoes a token or header value.
// The CR/LF case holds a bearer secret that must not appear in the message, while file paths do
// appear because they are not secret.
TEST_F(OpsConfigTest, SettingsThatStopStartUpSayWhichWithoutTheirValues) {
  const std::string headersFile = file("headers", R"({"X-Scope-OrgID":"acme"})");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string invalid;
  };
  // The 70000-byte cases go past the 65536-byte bound on header text and the 65526-byte bound on a
  // token. /dev/zero exists but is refused for not being a regular file. The last case shows that
  // MCP_AUTH_METRICS=true is refused when no token of either kind is set.
  const Case cases[] = {
      {{{"MCP_AUTH_TOKEN", "t"}, {"MCP_AUTH_TOKEN_FILE", "/f"}},
       "MCP_AUTH_TOKEN and MCP_AUTH_TOKEN_FILE are both set: set one of them"},
      {{{"MCP_AUTH_TOKEN", ""}}, "MCP_AUTH_TOKEN is empty"},
      {{{"MCP_AUTH_TOKEN_FILE", ""}}, "MCP_AUTH_TOKEN_FILE is empty"},
      {{{"MCP_AUTH_METRICS", "yes"}}, "MCP_AUTH_METRICS must be true or false"},
      {{{"MCP_PROMETHEUS_HEADERS", "{}"}, {"MCP_PROMETHEUS_HEADERS_FILE", headersFile}},
       "MCP_PROMETHEUS_HEADERS and MCP_PROMETHEUS_HEADERS_FILE are both set: set one of them"},
      {{{"MCP_JAEGER_HEADERS_FILE", "/nonexistent/h.json"}},
       "MCP_JAEGER_HEADERS_FILE: open /nonexistent/h.json: No such file or directory"},
      {{{"MCP_JAEGER_HEADERS", R"({"Authorization":"Bearer secret\r\nHost: x"})"}},
       "MCP_JAEGER_HEADERS: header \"Authorization\": value holds CR, LF or NUL"},
      {{{"MCP_JAEGER_HEADERS", R"({"X-Tenant":"a","x-tenant":"b"})"}},
       "MCP_JAEGER_HEADERS: header \"x-tenant\" is given twice (as \"X-Tenant\")"},
      {{{"MCP_PROMETHEUS_HEADERS", R"({"X-Pad":")" + std::string(70000, 'p') + "\"}"}},
       "MCP_PROMETHEUS_HEADERS: longer than 65536 bytes"},
      {{{"MCP_PROMETHEUS_HEADERS_FILE", "/dev/zero"}},
       "MCP_PROMETHEUS_HEADERS_FILE: /dev/zero is not a regular file"},
      {{{"MCP_AUTH_TOKEN", "two words"}},
       "MCP_AUTH_TOKEN: token holds a space, a control character or a non-ASCII byte"},
      {{{"MCP_AUTH_TOKEN", std::string(70000, 't')}},
       "MCP_AUTH_TOKEN: token longer than 65526 bytes"},
      {{{"MCP_AUTH_METRICS", "true"}},
       "MCP_AUTH_METRICS is true but neither MCP_AUTH_TOKEN nor MCP_AUTH_TOKEN_FILE is set: "
       "/metrics would stay open"},
  };
  for (const Case& c : cases) {
    // The case's variables live only for this loop pass, so each loadConfig call sees that case
    // alone over the fixture's unset baseline.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    SCOPED_TRACE(c.invalid);
    EXPECT_EQ(loadConfig().invalid, c.invalid);
  }
}

// Valid values of every kind at once: a token, a strict switch, a 500ms duration, an inline header
// object whose entries come back in their written order, and a header file whose trailing newline
// does not stop it parsing.
TEST_F(OpsConfigTest, ValidSettingsAreTaken) {
  const ScopedEnv token("MCP_AUTH_TOKEN", "s3cret");
  const ScopedEnv metrics("MCP_AUTH_METRICS", "true");
  const ScopedEnv ready("MCP_READY_TIMEOUT", "500ms");
  const ScopedEnv prom("MCP_PROMETHEUS_HEADERS",
                       R"({"Authorization":"Bearer abc","X-Scope-OrgID":"acme"})");
  const ScopedEnv jaegerFile("MCP_JAEGER_HEADERS_FILE",
                             file("jaeger", "{\"X-Tenant\": \"globex\"}\n"));
  const config cfg = loadConfig();
  EXPECT_EQ(cfg.invalid, "");
  EXPECT_EQ(cfg.authToken, "s3cret");
  EXPECT_TRUE(cfg.authMetrics);
  EXPECT_EQ(cfg.readyTimeout, std::chrono::milliseconds(500));
  ASSERT_EQ(cfg.prometheusHeaders.size(), 2u);
  EXPECT_EQ(cfg.prometheusHeaders[0].name, "Authorization");
  EXPECT_EQ(cfg.prometheusHeaders[0].value, "Bearer abc");
  EXPECT_EQ(cfg.prometheusHeaders[1].name, "X-Scope-OrgID");
  ASSERT_EQ(cfg.jaegerHeaders.size(), 1u);
  EXPECT_EQ(cfg.jaegerHeaders[0].value, "globex");
}

// Accepted: empty or whitespace-only text, and empty values. Refused: anything but a JSON object
// of strings; header names that are empty or hold a space or colon; values holding CR, LF or NUL,
// which could split a request; and Host, Content-Length, Transfer-Encoding or Connection in any
// letter case. Every message starts with the setting name given, here S.
TEST(ParseHeadersTest, RefusesWhatCannotBeSentSafely) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"X-Scope-OrgID":"acme"})", ""},
      {"{}", ""},
      {"", ""},
      {"  \n", ""},
      {R"({"X-A":""})", ""},
      {"Bearer abc", "S: not valid JSON"},
      {R"({"X-A":"v",})", "S: not valid JSON"},
      {R"(["X-A","v"])", "S: must be a JSON object of header names to text values"},
      {R"("X-A: v")", "S: must be a JSON object of header names to text values"},
      {R"({"X-A":1})", "S: the value of header \"X-A\" is not a string"},
      {R"({"X-A":null})", "S: the value of header \"X-A\" is not a string"},
      {R"({"X-A":{"b":"c"}})", "S: the value of header \"X-A\" is not a string"},
      {R"({"":"v"})", "S: empty header name"},
      {R"({"X A":"v"})", "S: invalid header name \"X A\""},
      {R"({"X-A:":"v"})", "S: invalid header name \"X-A:\""},
      {R"({"X-A":"v\r\nX-B: w"})", "S: header \"X-A\": value holds CR, LF or NUL"},
      {R"({"X-A":"v\nw"})", "S: header \"X-A\": value holds CR, LF or NUL"},
      {R"({"X-A":"v\u0000w"})", "S: header \"X-A\": value holds CR, LF or NUL"},
      {R"({"Host":"evil"})", "S: header \"Host\" is set by the client itself"},
      {R"({"content-length":"1"})", "S: header \"content-length\" is set by the client itself"},
      {R"({"Transfer-Encoding":"chunked"})",
       "S: header \"Transfer-Encoding\" is set by the client itself"},
      {R"({"Connection":"close"})", "S: header \"Connection\" is set by the client itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseHeaders("S", c.text);
    if (c.error.empty()) {
      // gtest streams the message only when the expectation fails, so error() is read only when
      // got holds an error.
      EXPECT_TRUE(got.has_value()) << got.error().text;
    } else {
      // ASSERT, so a wrongly accepted case stops before error() is read on a value that holds
      // none.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace tapwire
