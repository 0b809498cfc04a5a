/*
 * Table-driven tests pin down what the environment readers accept: Uint32 takes plain decimal
 * digits only, ParseDuration takes unit-suffixed decimal numbers or a bare "0", and an unset or
 * empty variable gives the default. Each refusal is checked against its exact error text.
 */
#include "internal/platform/env/env.hpp"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/scoped_env.hpp"

namespace tapwire::env {
namespace {

using testutil::ScopedEnv;

// One variable name serves every test in this file, the Duration and Uint64 ones included.
constexpr char kVar[] = "TAPWIRE_ENV_TEST_UINT32";

TEST(Uint32Test, ReadsPlainDecimalOnly) {
  struct Case {
    std::optional<std::string> value;   // nullopt: unset
    std::optional<std::uint32_t> want;  // nullopt: refused
  };
  // Leading zeros are accepted ("007" gives 7). 4294967295 is the last accepted value and
  // 4294967296 the first refused. Any sign, space, prefix, exponent or separator is refused.
  const Case cases[] = {
      {std::nullopt, 500},
      {"", 500},
      {"0", 0},
      {"007", 7},
      {"000000000000000000000042", 42},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1e3", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Each iteration sets the variable, or leaves it unset for nullopt, before reading it with 500
    // as the default.
    ScopedEnv var(kVar, c.value);
    const base::Result<std::uint32_t> got = Uint32(kVar, 500);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      // Streaming *got only runs when the assertion fails, that is when a value meant to be
      // refused was accepted, so the message shows what was parsed.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text,
                "invalid value \"" + *c.value + "\": must be a non-negative integer");
    }
  }
}

TEST(Uint32Test, ErrorQuotesTheRawValueWithEscapes) {
  ScopedEnv var(kVar, "5\n\"x\"");
  const base::Result<std::uint32_t> got = Uint32(kVar, 500);
  ASSERT_FALSE(got.has_value()) << *got;
  // The raw value (5, a newline, then "x" in quotes) must come back with the newline written as \n
  // and the inner quotes escaped, so the error stays on one line.
  EXPECT_EQ(got.error().text, "invalid value \"5\\n\\\"x\\\"\": must be a non-negative integer");
}

TEST(DurationTest, ParsesOperatorForms) {
  using namespace std::chrono_literals;
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;  // nullopt: refused
  };
  // Mixed units add up ("1m30s" is 90s) and fractions scale ("1.5h" is 90 minutes). A bare number
  // other than 0, a sign, an inner space, an unknown unit or an exponent is refused. "300000000h"
  // is refused because about 292 years is only roughly 2.56 million hours.
  const Case cases[] = {
      {"0", 0ns},
      {"150s", 150s},
      {"2m", 2min},
      {"8h", 8h},
      {"1m30s", 90s},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {"250us", 250us},
      {"250\xC2\xB5s", 250us},
      {"10ns", 10ns},
      {"0s", 0ns},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"-5s", std::nullopt},
      {"5 s", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"5d", std::nullopt},
      {"1e3s", std::nullopt},
      {"300000000h", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "invalid value \"" + c.text +
                                      "\": must be a duration such as \"90s\", \"2m\" or \"0\"");
    }
  }
}

TEST(DurationTest, UnsetOrEmptyGivesTheDefault) {
  using namespace std::chrono_literals;
  // Both the unset and the empty variable must fall back to the 7s default; a set value then
  // overrides it.
  for (const std::optional<std::string>& v :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv var(kVar, v);
    EXPECT_EQ(Duration(kVar, 7s).value(), 7s);
  }
  ScopedEnv var(kVar, "2m");
  EXPECT_EQ(Duration(kVar, 7s).value(), 2min);
}

TEST(Uint64Test, ReadsValuesBeyond32Bits) {
  // 268435456000 is 250 times 2^30, past the 32-bit limit of 4294967295.
  ScopedEnv var(kVar, "268435456000");
  EXPECT_EQ(Uint64(kVar, 1).value(), 268435456000u);
  // 18446744073709551616 is 2^64, one past the largest 64-bit value, so it is refused.
  ScopedEnv bad(kVar, "18446744073709551616");
  EXPECT_FALSE(Uint64(kVar, 1).has_value());
}

}  // namespace
}  // namespace tapwire::env
