/*
 * Pins each byte of the time layouts, the quoting rule and the three record layouts against a
 * fixed instant and a range of offsets. kWhen carries a nine-digit fraction with no zero digit, so
 * truncation and zero-trimming show in the expected strings. The JSON test parses its line back
 * with an order-keeping parser instead of comparing text, then checks the raw line for the escapes
 * a parsed value would hide.
 */
#include "internal/platform/logging/format.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tapwire::logging {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// 2026-12-15 12:27:08.123456789 UTC
const Instant kWhen =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 12h + 27min + 8s + 123456789ns;

// Both helpers start from an empty string, so each result is the timestamp alone.
std::string millis(Instant t, seconds offset) {
  std::string out;
  appendRFC3339Millis(out, t, offset);
  return out;
}

std::string nanos(Instant t, seconds offset) {
  std::string out;
  appendRFC3339Nano(out, t, offset);
  return out;
}

TEST(TimeLayoutTest, MillisKeepThreeDigitsAndLocalOffset) {
  struct Case {
    Instant time;
    seconds offset;
    std::string want;
  };
  // The offsets push the local clock both ways: -(5h + 30min) moves 12:27 back to 06:57, and +14h
  // crosses midnight. The leap-day case checks that a negative offset steps back into February 28.
  const Case cases[] = {
      {kWhen, 0s, "2026-12-15T12:27:08.123Z"},
      {kWhen, 1h, "2026-12-15T13:27:08.123+01:00"},
      {kWhen, -(5h + 30min), "2026-12-15T06:57:08.123-05:30"},
      {kWhen, 14h, "2026-12-16T02:27:08.123+14:00"},  // local date rolls over
      {kWhen - 123456789ns, 0s, "2026-12-15T12:27:08.000Z"},
      {kWhen - 123456789ns + 999999999ns, 0s, "2026-12-15T12:27:08.999Z"},  // truncated
      {std::chrono::sys_days{std::chrono::year{2028} / 2 / 29}, -1h,
       "2028-02-28T23:00:00.000-01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(millis(c.time, c.offset), c.want);
  }
}

TEST(TimeLayoutTest, NanosDropTrailingZeros) {
  const Instant whole = kWhen - 123456789ns;
  EXPECT_EQ(nanos(kWhen, 0s), "2026-12-15T12:27:08.123456789Z");
  // 120 ms pads to 120000000 and trims to 12, while the +2h offset moves the hour to 14.
  EXPECT_EQ(nanos(whole + 120ms, 2h), "2026-12-15T14:27:08.12+02:00");
  // A zero fraction loses its dot as well.
  EXPECT_EQ(nanos(whole, 0s), "2026-12-15T12:27:08Z");
  // 1 ns keeps its eight leading zeros, because only trailing zeros are dropped.
  EXPECT_EQ(nanos(whole + 1ns, 0s), "2026-12-15T12:27:08.000000001Z");
}

TEST(NeedsQuotingTest, FollowsTheKeyValueRules) {
  struct Case {
    std::string text;
    bool want;
  };
  // The cases sit at the rule's edges: backslash and DEL stay plain, while anything that could end
  // a pair or a line, or that does not decode or print, forces quotes.
  const Case cases[] = {
      {"plain", false},
      {":8090", false},
      {"v1.8.1", false},
      {"http://127.0.0.1:9090/api?x", false},
      {"a\\b", false},          // a lone backslash cannot break a pair
      {"del\x7f", false},       // nor can DEL
      {"h\xc3\xa9llo", false},  // printable non-ASCII
      {"", true},
      {"a b", true},
      {"a=b", true},
      {"a\"b", true},
      {"tab\there", true},
      {"line\nbreak", true},
      {"nul\x01", true},
      {"bad\xff", true},
      {"cut\xc3", true},          // truncated rune
      {"nbsp\xc2\xa0", true},     // Unicode space
      {"ls\xe2\x80\xa8", true},   // U+2028 line separator
      {"rep\xef\xbf\xbd", true},  // U+FFFD itself
      {"c1\xc2\x85", true},       // NEL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(needsQuoting(c.text), c.want);
  }
}

TEST(FormatTextTest, WritesBuiltInsThenAttributesQuotedAsNeeded) {
  const std::vector<Attr> attrs = {
      {"version", "v1.8.1"}, {"addr", ""},     {"err", "dial tcp: refused \"x\""},
      {"default", 500},      {"neg", -5},      {"big", std::uint64_t{18446744073709551615u}},
      {"ok", true},          {"path", "a\\b"}, {"nl", "a\nb"},
  };
  // The message holds a space, so it is quoted; the uint64 maximum checks that unsigned values are
  // not printed through int64.
  const Record r{kWhen, 1h, Level::Warn, "tapwire-mcp starting", attrs};
  EXPECT_EQ(formatText(r),
            "time=2026-12-15T13:27:08.123+01:00 level=WARN msg=\"tapwire-mcp starting\" "
            "version=v1.8.1 addr=\"\" err=\"dial tcp: refused \\\"x\\\"\" default=500 neg=-5 "
            "big=18446744073709551615 ok=true path=a\\b nl=\"a\\nb\"\n");
}

TEST(FormatTextTest, PlainMessageStaysUnquoted) {
  const Record r{kWhen, 0s, Level::Debug, "ready", {}};
  EXPECT_EQ(formatText(r), "time=2026-12-15T12:27:08.123Z level=DEBUG msg=ready\n");
}

TEST(FormatJSONTest, OneObjectPerLineWithKeysInOrder) {
  // Mixes a quote, a backslash, control bytes, an invalid byte and U+2028 with <&>, which must
  // come through unescaped.
  const std::string awkward = std::string("q\"b\\s\x01\n\t\xff") + "\xe2\x80\xa8<&>";
  const std::vector<Attr> attrs = {
      {"version", "v1.8.1"}, {"default", 500}, {"neg", -5}, {"ok", false}, {"odd", awkward},
  };
  const Record r{kWhen, -(5h + 30min), Level::Error, "server stopped", attrs};
  const std::string line = formatJSON(r);
  ASSERT_TRUE(line.ends_with("}\n"));
  // The only newline is the last byte, so the embedded line feed was escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  // Parsing without exceptions yields a discarded value on bad input, and ordered_json keeps keys
  // in written order for the check below.
  const auto got = nlohmann::ordered_json::parse(line, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << line;
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("time", "level", "msg", "version", "default", "neg",
                                           "ok", "odd"));
  EXPECT_EQ(got["time"], "2026-12-15T06:57:08.123456789-05:30");
  EXPECT_EQ(got["level"], "ERROR");
  EXPECT_EQ(got["msg"], "server stopped");
  EXPECT_TRUE(got["default"].is_number_integer());
  EXPECT_EQ(got["default"], 500);
  EXPECT_EQ(got["neg"], -5);
  EXPECT_EQ(got["ok"], false);
  // The invalid byte comes back as U+FFFD; everything else round-trips.
  EXPECT_EQ(got["odd"], std::string("q\"b\\s\x01\n\t\xef\xbf\xbd") + "\xe2\x80\xa8<&>");
  // The parsed value cannot tell an escaped U+2028 from a raw one, so the raw line is searched for
  // the escape.
  EXPECT_NE(line.find("\\u2028"), std::string::npos);
  EXPECT_NE(line.find("\\u0001"), std::string::npos);
}

TEST(FormatInitialTest, DatedLineWithLevelPlainMessageAndPairs) {
  const std::vector<Attr> attrs = {
      {"err", "invalid value \"abc\": must be a non-negative integer"},
      {"default", 500},
  };
  const Record r{kWhen, 1h, Level::Warn, "invalid MCP_JAEGER_MAX_SCAN, using default", attrs};
  // The message stays raw despite its spaces and comma, while the err value is quoted with its
  // inner quotes escaped.
  EXPECT_EQ(formatInitial(r),
            "2026/12/15 13:27:08 WARN invalid MCP_JAEGER_MAX_SCAN, using default "
            "err=\"invalid value \\\"abc\\\": must be a non-negative integer\" default=500\n");
}

TEST(FormatInitialTest, PlainLineGetsOneNewline) {
  EXPECT_EQ(formatPlain(kWhen, 0s, "accept failed"), "2026/12/15 12:27:08 accept failed\n");
  // A text that already ends in a newline gets no second one.
  EXPECT_EQ(formatPlain(kWhen, 0s, "accept failed\n"), "2026/12/15 12:27:08 accept failed\n");
}

}  // namespace
}  // namespace tapwire::logging
