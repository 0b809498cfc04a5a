/*
 * Tests the logger by routing every written line into a vector through a test sink. The fixture
 * resets the logger and installs the sink before each test, then removes both afterwards, so each
 * test begins in the initial form: dated lines at info. Tests that call Setup do so after the sink
 * is in place, and later Setup calls replace earlier ones. The last test uses no fixture and
 * redirects file descriptor 2 to see the default output.
 */
#include "internal/platform/logging/logging.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "testutil/scoped_env.hpp"

namespace tapwire::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Captures every line the logger writes and leaves it in its initial form afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes first, so any configuration left by an earlier test cannot shape what this test
    // captures.
    resetForTest();
    setSinkForTest([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // The sink lambda captures this fixture, so it is removed before the fixture is destroyed.
    setSinkForTest({});
    resetForTest();
  }

  // The level names of the captured key=value lines, in order.
  std::vector<std::string> levels() const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      // Only key=value lines contain " level=". For "time=… level=WARN msg=w", the name starts 7
      // characters (the length of " level=") after at and ends at the next space, giving "WARN".
      const auto at = l.find(" level=");
      out.push_back(l.substr(at + 7, l.find(' ', at + 7) - at - 7));
    }
    return out;
  }

  std::vector<std::string> lines;
};

TEST_F(LoggerTest, LevelTextSelectsTheLeastSevereLevelWritten) {
  struct Case {
    std::string level;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"DEBUG", "INFO", "WARN", "ERROR"};
  const std::vector<std::string> fromInfo = {"INFO", "WARN", "ERROR"};
  // Only the exact lowercase names pick a threshold. Upper or mixed case, a leading space,
  // "warning" and the empty string all fall back to info.
  const Case cases[] = {
      {"debug", all},       {"info", fromInfo},  {"warn", {"WARN", "ERROR"}}, {"error", {"ERROR"}},
      {"", fromInfo},       {"DEBUG", fromInfo}, {"Debug", fromInfo},         {"warning", fromInfo},
      {" debug", fromInfo}, {"Error", fromInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    lines.clear();
    // Each pass calls Setup again, replacing the previous pass's level.
    logging::Setup(c.level, "logfmt");
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
    EXPECT_EQ(levels(), c.want);
  }
}

TEST_F(LoggerTest, OnlyExactJsonSelectsJsonLines) {
  struct Case {
    std::string format;
    bool json;
  };
  // Only lowercase "json" with no surrounding space gives JSON records. Every other text gives
  // key=value lines starting with "time=".
  const Case cases[] = {
      {"json", true}, {"JSON", false}, {"Json", false},  {"logfmt", false},
      {"", false},    {"text", false}, {"json ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    lines.clear();
    logging::Setup("info", c.format);
    Info("hello");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith(c.json ? "{\"time\":\"" : "time="));
  }
}

TEST_F(LoggerTest, StartLineInKeyValueForm) {
  logging::Setup("info", "logfmt");
  Info("tapwire-mcp starting", {{"version", "v1.8.1"}, {"addr", ":8090"}});
  // An empty value is written as "" so the key still shows a value.
  Info("tapwire-mcp starting", {{"version", "v1.8.1"}, {"addr", ""}});
  // The time has millisecond precision and ends in Z or ±hh:mm. A message containing spaces is
  // quoted, while values without spaces are not.
  EXPECT_THAT(lines, ElementsAre(MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                              "[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) "
                                              "level=INFO msg=\"tapwire-mcp starting\" "
                                              "version=v1.8.1 addr=:8090\n"),
                                 ::testing::EndsWith(" version=v1.8.1 addr=\"\"\n")));
}

TEST_F(LoggerTest, JsonLinesParseWithAttributesAfterBuiltIns) {
  logging::Setup("debug", "json");
  Error("server stopped", {{"err", "listen tcp :80: bind: permission denied"}, {"code", 13}});
  ASSERT_EQ(lines.size(), 1u);
  // ordered_json keeps the keys in the order they were written, which the key check below depends
  // on.
  const auto got = nlohmann::ordered_json::parse(lines[0], nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << lines[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("time", "level", "msg", "err", "code"));
  EXPECT_EQ(got["level"], "ERROR");
  EXPECT_EQ(got["err"], "listen tcp :80: bind: permission denied");
  EXPECT_EQ(got["code"], 13);
}

TEST_F(LoggerTest, InitialFormIsAPlainDatedLineAtInfo) {
  // No Setup has run, so the threshold is info and this Debug record is dropped.
  Debug("not shown");
  Warn("invalid MCP_JAEGER_MAX_SCAN, using default",
       {{"err", "invalid value \"abc\": must be a non-negative integer"}, {"default", 500}});
  // The initial form writes a date, a time, the level and the message without keys, then key=value
  // attributes. In the regex, \\\\\" in C++ becomes \\\" and matches a backslash followed by a
  // quote.
  EXPECT_THAT(lines, ElementsAre(MatchesRegex(
                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WARN invalid "
                         "MCP_JAEGER_MAX_SCAN, using default err=\"invalid value \\\\\"abc\\\\\": "
                         "must be a non-negative integer\" default=500\n")));
}

TEST_F(LoggerTest, DiagnosticsFollowTheInstalledLogger) {
  // Before Setup, a diagnostic is a dated line with no level.
  diagnostic("http: accept tcp: too many open files");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("[0-9/]{10} [0-9:]{8} http: accept tcp: too many open "
                                     "files\n"));

  lines.clear();
  logging::Setup("info", "logfmt");
  // The trailing newline is not doubled, and the diagnostic is written as an INFO record.
  diagnostic("http: panic serving 127.0.0.1:5000\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(" level=INFO msg=\"http: panic serving 127.0.0.1:5000\"\n"));

  lines.clear();
  // With a warn threshold, diagnostics vanish because they are written at INFO.
  logging::Setup("warn", "logfmt");
  diagnostic("http: accept tcp: too many open files");
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(LoggerTest, TimeIsInTheLocalZone) {
  struct Case {
    std::string tz;
    std::string zone;
  };
  // POSIX TZ strings give the offset west of UTC, so "EST5" prints as -05:00. The bracketed name
  // with -5:30 is five and a half hours east, printing as +05:30.
  const Case cases[] = {{"UTC0", "Z"}, {"EST5", "-05:00"}, {"<+0530>-5:30", "+05:30"}};
  logging::Setup("info", "logfmt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    lines.clear();
    {
      // tzset is called while TZ is changed and again after it is restored, so the C library's
      // cached zone always matches TZ and later tests see the usual zone.
      testutil::ScopedEnv tz("TZ", c.tz);
      ::tzset();
      Info("tick");
    }
    ::tzset();
    ASSERT_EQ(lines.size(), 1u);
    // The 23 characters are "yyyy-mm-ddThh:mm:ss.mmm". A sign in the zone is escaped because + is
    // special in a regex.
    EXPECT_THAT(lines[0], MatchesRegex("time=[0-9T:.-]{23}" +
                                       std::string(c.zone == "Z" ? "Z" : "\\" + c.zone) +
                                       " level=INFO msg=tick\n"));
  }
}

TEST_F(LoggerTest, ConcurrentRecordsArriveWhole) {
  logging::Setup("info", "json");
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    // The jthreads join at the end of this block, so every record has reached the sink before the
    // count below. The sink pushes into one vector from four threads, so the logger must not call
    // it concurrently.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Info("tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& l : lines) {
    // A newline only at the very end shows that no record was split or interleaved with another.
    ASSERT_EQ(l.find('\n'), l.size() - 1) << l;
    ASSERT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l;
  }
}

// Without a test sink the records go to standard error, not standard output.
TEST(LoggerOutputTest, WritesToStandardError) {
  resetForTest();
  setSinkForTest({});
  // With no sink set, the logger writes to standard error.
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  // Flushing first keeps earlier buffered stderr output out of the capture file.
  std::fflush(stderr);
  // The real stderr descriptor is saved and restored before any assertion, so test-framework
  // output goes to the terminal again.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  logging::Setup("info", "logfmt");
  Info("to stderr", {{"k", 1}});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Resetting here stops the stderr-backed logger from carrying into later tests.
  resetForTest();

  // A buffer of 256 bytes holds the single short record, and the read size trims the string to
  // what was written.
  std::string got(256, '\0');
  std::rewind(capture);
  got.resize(std::fread(got.data(), 1, got.size(), capture));
  std::fclose(capture);
  EXPECT_THAT(got, ::testing::EndsWith(" level=INFO msg=\"to stderr\" k=1\n"));
}

}  // namespace
}  // namespace tapwire::logging
