/*
 * Table-driven tests for parsing time expressions, relative durations and range steps, and for
 * writing time and duration text. Each table row runs under SCOPED_TRACE, so a failing row names
 * its own input. Tests of written time set the process zone through ScopedTZ, whose destructor
 * must run before the next row or test reads local time. Relative expressions depend on the clock,
 * so their results are checked against clock readings taken just before and just after the call.
 */
#include "internal/mcp/tools/timeexpr.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "testutil/matchers.hpp"

namespace tapwire::tools {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::Eq;
using ::testing::Optional;
using testutil::HasError;
using testutil::IsOkAnd;

// Nanoseconds are added to the seconds, not appended as a fraction: at(-1, 500'000'000) is half a
// second before the epoch, 1969-12-31T23:59:59.5Z.
constexpr Instant at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return Instant(std::chrono::seconds(unixSeconds) + nanoseconds(nanos));
}

// quoted must already carry its quotes and escapes as base::quoteArg writes them, so an empty
// trimmed text is passed as R"("")".
std::string cannotParse(std::string_view quoted) {
  return "cannot parse " + std::string(quoted) +
         " as RFC3339, relative (now-1h, -30m) or Unix seconds";
}

// Sets the process's time zone for one test and puts the previous one back.
class ScopedTZ {
 public:
  // The old value is copied into saved_ before setenv, because setenv may invalidate the pointer
  // getenv returned. tzset is called because localtime_r is not required to reread TZ on its own.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ is unset again rather than set to an empty value, which a zone-aware library may
  // read as UTC instead of the system default.
  ~ScopedTZ() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the zone twice, the second time after another ScopedTZ may have changed
  // it.
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // nullopt means TZ was unset, which is not the same as TZ set to the empty string.
  std::optional<std::string> saved_;
};

// Reads the clock the same way wallClock does, so the bounds below have the same resolution as the
// result they bracket.
Instant wallNow() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

TEST(ParseTimeTest, AbsentOrEmptyGivesDefaultUnchanged) {
  // The 7 ns show that the default comes back exactly, not rounded to a second.
  const Instant def = at(1'000, 7);
  EXPECT_THAT(parseTime(std::nullopt, def), IsOkAnd(def));
  EXPECT_THAT(parseTime("", def), IsOkAnd(def));
  EXPECT_THAT(parseTime(std::nullopt, std::nullopt), IsOkAnd(Eq(std::nullopt)));
  EXPECT_THAT(parseTime("", std::nullopt), IsOkAnd(Eq(std::nullopt)));
  // A record member holding text converts without a copy.
  const std::optional<std::string> member = "";
  EXPECT_THAT(parseTime(member, std::nullopt), IsOkAnd(Eq(std::nullopt)));
  // A given text never yields the default.
  EXPECT_THAT(parseTime("1700000000", std::nullopt), IsOkAnd(Optional(at(1'700'000'000))));
}

TEST(ParseTimeTest, WhiteSpaceIsTrimmedNotEmpty) {
  // The empty check in parseTime comes before trimming, so text that trims to nothing is not
  // treated as absent: it reaches every form and fails with the empty quoted text.
  EXPECT_THAT(parseTime("   ", at(5)), HasError(cannotParse(R"("")")));
  // No-break, ideographic and line separator spaces are white space too.
  EXPECT_THAT(parseTime("\u00a0\u3000\u2028\t\n", at(5)), HasError(cannotParse(R"("")")));
  EXPECT_THAT(parseTime("\u00a0 1700000000 \u3000", std::nullopt),
              IsOkAnd(Optional(at(1'700'000'000))));
  // The error shows the trimmed text, escaped.
  EXPECT_THAT(parseTime(" \"x\"\x01 ", std::nullopt), HasError(cannotParse(R"("\"x\"\x01")")));
  // Invalid UTF-8 is not white space.
  EXPECT_THAT(parseTime("\xc2", std::nullopt), HasError(cannotParse(R"("\xc2")")));
}

TEST(ParseTimeTest, ReadsRFC3339) {
  struct Case {
    std::string_view text;
    std::optional<Instant> want;  // nullopt: refused
  };
  const Instant noon = at(1'740'830'400);  // 2025-03-01T12:00:00Z
  // The -07:30 row lies 7h30m after noon because the offset is subtracted. "2:00" shows that a
  // one-digit hour is read. The year 9999 overflows the range and clamps to Instant::max(), and
  // year 1 clamps to Instant::min(), which is kZeroInstant.
  const Case cases[] = {
      {"2025-03-01T12:00:00Z", noon},
      {"2025-03-01T12:00:00.123456789+02:00", noon - 2h + 123'456'789ns},
      {"2025-03-01T12:00:00.5Z", noon + 500ms},
      {"2025-03-01T12:00:00,5Z", noon + 500ms},
      {"2025-03-01T12:00:00.1234567899Z", noon + 123'456'789ns},  // past nanoseconds: dropped
      {"2025-03-01T12:00:00-07:30", noon + 7h + 30min},
      {"2025-03-01T12:00:00+00:00", noon},
      {"2025-03-01T2:00:00Z", noon - 10h},
      {" 2025-03-01T12:00:00Z\n", noon},
      {"2024-02-29T00:00:00Z", at(1'709'164'800)},
      {"2000-02-29T00:00:00Z", at(951'782'400)},
      {"1969-12-31T23:59:59.5Z", at(-1, 500'000'000)},
      // Beyond the representable range: clamped, which as a bound means the same.
      {"9999-12-31T23:59:59Z", Instant::max()},
      {"0001-01-01T00:00:00Z", kZeroInstant},
      {"2025-03-01", std::nullopt},
      {"2025-03-01T12:00:00", std::nullopt},
      {"2025-03-01 12:00:00Z", std::nullopt},
      {"2025-03-01t12:00:00Z", std::nullopt},
      {"2025-03-01T12:00:00z", std::nullopt},
      {"2025-03-01T12:00:00+0200", std::nullopt},
      {"2025-03-01T12:00:00+02", std::nullopt},
      {"2025-03-01T12:00:00.Z", std::nullopt},
      {"2025-03-01T12:00:00ZZ", std::nullopt},
      {"2025-03-01T12:00Z", std::nullopt},
      {"2025-3-01T12:00:00Z", std::nullopt},
      {"2025-13-01T12:00:00Z", std::nullopt},
      {"2025-00-01T12:00:00Z", std::nullopt},
      {"2025-04-31T12:00:00Z", std::nullopt},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"1900-02-29T12:00:00Z", std::nullopt},
      {"2025-03-00T12:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T12:60:00Z", std::nullopt},
      {"2025-03-01T12:00:60Z", std::nullopt},
      {"2025-03-01T12:00:00+25:00", std::nullopt},
      {"+2025-03-01T12:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want) {
      EXPECT_THAT(parseTime(c.text, std::nullopt), IsOkAnd(Optional(*c.want)));
    } else {
      // Refused rows check only the prefix, since the rest of the message quotes each input.
      EXPECT_THAT(parseTime(c.text, std::nullopt), HasError(::testing::StartsWith("cannot parse")));
    }
  }
}

TEST(ParseTimeTest, ResolvesNowAndRelativeAgainstTheClock) {
  struct Case {
    std::string_view text;
    nanoseconds ago;  // the result lies this far before the clock
  };
  // "-1h1h" sums its terms, and "-1.5µs" is 1500 ns. After "now-" a second sign belongs to the
  // duration, so "now--1h" lies one hour ahead of the clock.
  const Case cases[] = {
      {"now", 0ns},
      {" now ", 0ns},
      {"-1h", 1h},
      {"now-1h", 1h},
      {"-90m", 90min},
      {"now-1h30m", 90min},
      {"-1.5h", 90min},
      {"-1h1h", 2h},
      {"-500ms", 500ms},
      {"-1.5\u00b5s", 1500ns},
      {"-2\u03bcs", 2us},
      {"-7d", 7 * 24h},
      {"now-7d", 7 * 24h},
      {"now-+7d", 7 * 24h},
      {"-0", 0ns},
      {"now-0", 0ns},
      {"-+0", 0ns},
      {"now-+1h", 1h},
      {"now--1h", -1h},  // a second sign reverses the
                         // direction
      {"--1h", -1h},
      {"now--2d", -48h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The clock is read inside parseTime between these two readings, so for "-1h" the result must
    // lie between before - 1h and after - 1h.
    const Instant before = wallNow();
    const auto got = parseTime(c.text, std::nullopt);
    const Instant after = wallNow();
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_TRUE(got->has_value());
    EXPECT_GE(**got, before - c.ago);
    EXPECT_LE(**got, after - c.ago);
  }
}

TEST(ParseTimeTest, FallsThroughToUnixSeconds) {
  struct Case {
    std::string_view text;
    Instant want;
  };
  // "-30" has no unit, so the relative form fails and the text falls through to Unix seconds. The
  // 27-digit fraction rounds to 1700000001.0 as a double before it is cut to whole seconds. 1e10
  // seconds is past 2262, so fromUnix overflows and clamps.
  const Case cases[] = {
      {"1700000000", at(1'700'000'000)},
      {"1700000000.999", at(1'700'000'000)},  // the fraction is dropped, not rounded
      {"1.7e9", at(1'700'000'000)},
      {"17E8", at(1'700'000'000)},
      {"+1700000000", at(1'700'000'000)},
      {"-30", at(-30)},  // no unit, so not thirty minutes ago
      {"-1.5", at(-1)},  // toward zero
      {"-0.5", at(0)},
      {".5", at(0)},
      {"5.", at(5)},
      {"1e-400", at(0)},  // below the smallest double: zero
      {"0.0000000000000000000000001e-400", at(0)},
      // Read as a float first: this rounds up to the next whole second.
      {"1700000000.99999999999999999", at(1'700'000'001)},
      {"1e10", Instant::max()},  // beyond 2262: clamped
      {"-1e10", Instant::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parseTime(c.text, std::nullopt), IsOkAnd(Optional(c.want)));
  }
}

TEST(ParseTimeTest, RefusesWhatNoFormReads) {
  // "-106752d" exceeds the largest count of days, 106751 (int64 nanoseconds over 86400e9 per day),
  // and then fails as Unix seconds on the "d". "9.3e18" is at least 2^63 (about 9.22e18) and so
  // cannot be cast to an int64. "now-30" fails both as relative and as Unix seconds.
  const std::string_view cases[] = {
      "NOW",      "Now",    "now-",    "-",         "now-30",   "-1d12h",
      "now-1.5d", "-1.5d",  "now+1h",  "1h",        "now -1h",  "now- 1h",
      "1e400",    "-1e400", "inf",     "-Inf",      "NaN",      "0x10",
      "1_000",    "9.3e18", "-9.3e18", "1e",        "1e+",      ".",
      "+",        "1.2.3",  "1 000",   "yesterday", "-106752d", "now-9999999999999999999d",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parseTime(text, std::nullopt),
                HasError(cannotParse("\"" + std::string(text) + "\"")));
  }
}

TEST(ParseRelDurationTest, ReadsDaysAndClockUnits) {
  using Want = std::variant<nanoseconds, std::string>;  // a duration or the error text
  struct Case {
    std::string_view text;
    Want want;
  };
  constexpr nanoseconds kDay = 24h;
  // "1.0000000001s" keeps fraction 1 at scale 1e10, which gives 1 × 1e9/1e10 = 0.1 ns, cut to 0.
  // The magnitude of "-9223372036854775808ns" is exactly 2^63, which is allowed only when negated.
  // 2562047h is about 9.2234e18 ns, just under 2^63. A unit runs until the next digit or ".", so
  // "1h 30m" has the unit "h ".
  const Case cases[] = {
      {"7d", 7 * kDay},
      {"+7d", 7 * kDay},
      {"-7d", -7 * kDay},
      {"007d", 7 * kDay},
      {"0d", 0ns},
      {"106751d", 106'751 * kDay},
      {"-106751d", -106'751 * kDay},
      {"106752d", R"(invalid duration "106752d")"},
      {"-106752d", R"(invalid duration "-106752d")"},
      {"1.5d", R"(invalid duration "1.5d")"},
      {"d", R"(invalid duration "d")"},
      {"-d", R"(invalid duration "-d")"},
      {"+-7d", R"(invalid duration "+-7d")"},
      {"7 d", R"(invalid duration "7 d")"},
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"1h30m", 90min},
      {"30m1h", 90min},
      {"1h1h", 2h},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"1.0000000001s", 1s},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h", 2'562'047h},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {".s", R"(invalid duration ".s")"},
      {"h", R"(invalid duration "h")"},
      {"30", R"(missing unit in duration "30")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"1d12h", R"(unknown unit "d" in duration "1d12h")"},
      {"1H", R"(unknown unit "H" in duration "1H")"},
      {"1h 30m", R"(unknown unit "h " in duration "1h 30m")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (const auto* d = std::get_if<nanoseconds>(&c.want)) {
      EXPECT_THAT(parseRelDuration(c.text), IsOkAnd(*d));
    } else {
      EXPECT_THAT(parseRelDuration(c.text), HasError(std::get<std::string>(c.want)));
    }
  }
}

TEST(ParseStepTest, AcceptsPrometheusDurationsOnly) {
  using Want = std::variant<nanoseconds, std::string>;  // a step or the error text
  struct Case {
    std::string_view text;
    Want want;
  };
  constexpr nanoseconds kDay = 24h;
  // 292 years is about 9.2085e18 ns, which fits under 2^63 - 1. 293y is about 9.24e18, and adding
  // 30w (about 1.81e16) to 292y is about 9.227e18: both are out of range. "us" is refused because
  // only Prometheus units are listed. Twenty nines overflow uint64 while the digits are read,
  // which reports not-valid rather than out-of-range. "00" gets the unit hint because it is all
  // digits and at most nine characters.
  const Case cases[] = {
      {"", 1min},
      {"0", 0ns},
      {"30s", 30s},
      {"5m", 5min},
      {"1h30m", 90min},
      {"1d", kDay},
      {"2w", 14 * kDay},
      {"1y", 365 * kDay},
      {"1ms", 1ms},
      {"1s500ms", 1500ms},
      {"1y2w3d4h5m6s7ms", 365 * kDay + 17 * kDay + 4h + 5min + 6s + 7ms},
      {"0s", 0ns},
      {"292y", 292 * 365 * kDay},
      {"90", R"(invalid step "90": not a valid duration string: "90"; give a unit, e.g. "90s")"},
      {"00", R"(invalid step "00": not a valid duration string: "00"; give a unit, e.g. "00s")"},
      {"1.5m", R"(invalid step "1.5m": not a valid duration string: "1.5m")"},
      {"-5m", R"(invalid step "-5m": not a valid duration string: "-5m")"},
      {"+5m", R"(invalid step "+5m": not a valid duration string: "+5m")"},
      {"30m1h", R"(invalid step "30m1h": not a valid duration string: "30m1h")"},
      {"1m1m", R"(invalid step "1m1m": not a valid duration string: "1m1m")"},
      {"1ms1s", R"(invalid step "1ms1s": not a valid duration string: "1ms1s")"},
      {" 5m", R"(invalid step " 5m": not a valid duration string: " 5m")"},
      {"99999999999999999999s",
       R"(invalid step "99999999999999999999s": not a valid duration string: "99999999999999999999s")"},
      {"5x", R"(invalid step "5x": unknown unit "x" in duration "5x")"},
      {"5M", R"(invalid step "5M": unknown unit "M" in duration "5M")"},
      {"5us", R"(invalid step "5us": unknown unit "us" in duration "5us")"},
      {"5m ", R"(invalid step "5m ": unknown unit "m " in duration "5m ")"},
      {"293y", R"(invalid step "293y": duration out of range)"},
      {"292y30w", R"(invalid step "292y30w": duration out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (const auto* d = std::get_if<nanoseconds>(&c.want)) {
      EXPECT_THAT(parseStep(c.text), IsOkAnd(*d));
    } else {
      EXPECT_THAT(parseStep(c.text), HasError(std::get<std::string>(c.want)));
    }
  }
}

TEST(TimeErrorsTest, QuoteAtMostAKibibyteOfTheText) {
  // What base::quoteArg makes of a long text: its first 1024 bytes, "…" and its length.
  auto cut = [](std::string_view kept, std::size_t size) {
    return '"' + std::string(kept) + "\u2026\" (" + std::to_string(size) + " bytes)";
  };
  const std::string mib(1 << 20, 'a');
  EXPECT_THAT(parseTime(mib, std::nullopt),
              HasError(cannotParse(cut(mib.substr(0, 1024), 1 << 20))));
  EXPECT_THAT(parseRelDuration(mib),
              HasError("invalid duration " + cut(mib.substr(0, 1024), 1 << 20)));
  // A step's text is quoted twice and its unit once; each quote is cut.
  const std::string step = "1" + std::string((1 << 20) - 1, 'x');
  const std::string quotedStep = cut(step.substr(0, 1024), step.size());
  EXPECT_THAT(parseStep(step),
              HasError("invalid step " + quotedStep + ": unknown unit " +
                       cut(step.substr(1, 1024), step.size() - 1) + " in duration " + quotedStep));
  // A megabyte of nines overflows while it is read, and it is too long for the unit hint. Its two
  // quotes are each cut to 1 KiB, which keeps the whole message under 3 KiB.
  EXPECT_THAT(parseStep(std::string(1 << 20, '9')),
              HasError(::testing::SizeIs(::testing::Lt(3 * 1024))));
}

TEST(TimeTextTest, WritesWholeSecondsInTheLocalZone) {
  struct Case {
    const char* tz;
    Instant t;
    std::string_view want;
  };
  const Instant t = at(1'714'566'896);  // 2024-05-01T12:34:56Z
  // POSIX zone strings invert the sign, so "<+02>-2" means two hours east and writes +02:00.
  // Instant::min() + 1ns lies in a second that starts before the range, and it is still written
  // from its own second. The Berlin row needs zone data: local mean time of +00:53:28 shows its 28
  // seconds in the clock time but writes only +00:53.
  const Case cases[] = {
      {"UTC0", t, "2024-05-01T12:34:56Z"},
      {"UTC0", t + 999ms, "2024-05-01T12:34:56Z"},  // cut off, not rounded
      {"UTC0", at(-30), "1969-12-31T23:59:30Z"},
      {"UTC0", at(-1, 500'000'000), "1969-12-31T23:59:59Z"},
      {"UTC0", at(0), "1970-01-01T00:00:00Z"},
      {"UTC0", Instant::max(), "2262-04-11T23:47:16Z"},
      {"UTC0", Instant::min() + 1ns, "1677-09-21T00:12:43Z"},  // its second starts before the range
      {"<+02>-2", t, "2024-05-01T14:34:56+02:00"},
      {"<-0330>3:30", t, "2024-05-01T09:04:56-03:30"},
      {"<+0545>-5:45", t, "2024-05-01T18:19:56+05:45"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", t, "2024-05-01T14:34:56+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1'704'110'400), "2024-01-01T13:00:00+01:00"},
      // A local mean time offset has seconds, which are not written.
      {"Europe/Berlin", at(-4'102'444'800), "1840-01-01T00:53:28+00:53"},
      // The zero instant is the same text in every zone.
      {"UTC0", kZeroInstant, "0001-01-01T00:00:00Z"},
      {"<+02>-2", kZeroInstant, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::string(c.want));
    ScopedTZ tz(c.tz);
    EXPECT_EQ(timeText(c.t), c.want);
    // Starting from "x" checks that the append keeps existing text rather than overwriting it.
    std::string out = "x";
    appendTimeText(out, c.t);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(TimeTextTest, NanoFormKeepsTheFractionAndReadsBack) {
  struct Case {
    Instant t;
    std::string_view want;
  };
  const Instant t = at(1'714'566'896);
  const Case cases[] = {
      {t, "2024-05-01T14:34:56+02:00"},
      {t + 500ms, "2024-05-01T14:34:56.5+02:00"},
      {t + 123'456'789ns, "2024-05-01T14:34:56.123456789+02:00"},
      {t + 1ns, "2024-05-01T14:34:56.000000001+02:00"},
      {t + 120us, "2024-05-01T14:34:56.00012+02:00"},
      {at(-1, 999'000'000), "1970-01-01T01:59:59.999+02:00"},
  };
  // One zone serves every row, so the expected texts all carry +02:00. at(-1, 999'000'000) is
  // 1969-12-31T23:59:59.999Z, which becomes 01:59:59.999 on the first day of 1970.
  ScopedTZ tz("<+02>-2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(timeTextNano(c.t), c.want);
    EXPECT_THAT(parseTime(timeTextNano(c.t), std::nullopt), IsOkAnd(Optional(c.t)));
    // The whole-second text reads back as the instant with its fraction cut off.
    EXPECT_THAT(parseTime(timeText(c.t), std::nullopt),
                IsOkAnd(Optional(std::chrono::floor<std::chrono::seconds>(c.t))));
  }
  // The first second of the range starts before it: its fraction is written all the same.
  const Instant first = Instant::min() + 1ns;
  // The count is -9223372036854775807 ns. Its remainder modulo 1e9 is -854775807, which plus 1e9
  // gives the fraction 145224193.
  EXPECT_EQ(timeTextNano(first), "1677-09-21T02:12:43.145224193+02:00");
  EXPECT_THAT(parseTime(timeTextNano(first), std::nullopt), IsOkAnd(Optional(first)));
}

TEST(DurationTextTest, TrimsEachRange) {
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  // At one second and above the seconds are always written, so 2min is "2m0s". nanoseconds::min()
  // has magnitude 2^63, taken through unsigned negation, so its fraction ends in 808 where the
  // maximum's ends in 807.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {42us, "42\u00b5s"},
      {999'999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1'500us, "1.5ms"},
      {1'001us, "1.001ms"},
      {1'000'001ns, "1.000001ms"},
      {250ms, "250ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {2min + 3500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {26h + 3min + 4250ms, "26h3m4.25s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-90min, "-1h30m0s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationText(c.d), c.want);
  }
  std::string out = "took ";
  // 250 µs falls in the micro range, so the sign is written as the two UTF-8 bytes of U+00B5 after
  // "took ".
  appendDurationText(out, 250us);
  EXPECT_EQ(out, "took 250\u00b5s");
}

}  // namespace
}  // namespace tapwire::tools
