#include "internal/platform/env/env.hpp"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/scoped_env.hpp"

namespace tapwire::env {
namespace {

using testutil::ScopedEnv;

constexpr char kVar[] = "TAPWIRE_ENV_TEST_UINT32";

TEST(Uint32Test, ReadsPlainDecimalOnly) {
  struct Case {
    std::optional<std::string> value;   // nullopt: unset
    std::optional<std::uint32_t> want;  // nullopt: refused
  };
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
    ScopedEnv var(kVar, c.value);
    const base::Result<std::uint32_t> got = Uint32(kVar, 500);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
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
  EXPECT_EQ(got.error().text, "invalid value \"5\\n\\\"x\\\"\": must be a non-negative integer");
}

}  // namespace
}  // namespace tapwire::env
