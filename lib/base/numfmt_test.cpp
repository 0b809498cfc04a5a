/*
 * Pins the number texts by their exact output: formatFloat's shortest plain digits, formatFloatG's
 * switch to exponent notation outside decimal exponents -4 to 5, and the Unix-seconds and duration
 * texts built from whole seconds plus a nanosecond fraction. Each table runs under SCOPED_TRACE
 * with the expected text, so a failure names its case.
 */
#include "lib/base/numfmt.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct FloatCase {
  double v;
  std::string want;
};

// The cases straddle the whole-number quick path below 1e15: 9007199254740993.0 is already the
// double 2^53 and prints as 9007199254740992, while 999999999999999.5 is not whole and -1e15 - 2
// lies past the limit, so both take the shortest-digits path.
TEST(FormatFloatTest, ShortestPlainDecimal) {
  const FloatCase cases[] = {
      {1, "1"},
      {60, "60"},
      {1.5, "1.5"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {20, "20"},
      {100, "100"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1" + std::string(21, '0')},
      {1e22, "1" + std::string(22, '0')},
      {1.5e21, "15" + std::string(20, '0')},
      // Shortest digits, then zeros: not the exact binary value 1180591620717411303424.
      {0x1p70, "1180591620717411300000"},
      {1e-7, "0.0000001"},
      {1.25e-5, "0.0000125"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {1700000000.25, "1700000000.25"},
      // Around the quick path for whole numbers.
      {1700000000, "1700000000"},
      {-42, "-42"},
      {999999999999999, "999999999999999"},
      {1e15, "1000000000000000"},
      {-1e15 - 2, "-1000000000000002"},
      {9007199254740993.0, "9007199254740992"},
      {999999999999999.5, "999999999999999.5"},
      {1.7e9 + 0.125, "1700000000.125"},
      {0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatFloat(c.v), c.want);
  }
  // appendFloat adds to whatever out already holds.
  std::string out = "v=";
  appendFloat(out, 0.5);
  EXPECT_EQ(out, "v=0.5");
}

// 1e6 shows as 1e+06 because the whole-number limit here is 1e6 and its decimal exponent 6 is
// outside -4 to 5; 999999.5 has exponent 5 and stays plain.
TEST(FormatFloatGTest, PlainBetweenExponentsMinus4And5) {
  const FloatCase cases[] = {
      {0.0001, "0.0001"},
      {4.25, "4.25"},
      {200, "200"},
      {999999.5, "999999.5"},
      {123456, "123456"},
      {-999999, "-999999"},
      {-1e6, "-1e+06"},
      {-3, "-3"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {5551234, "5.551234e+06"},
      {1e-5, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {0, "0"},
      {-0.0, "-0"},
      {kInf, "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatFloatG(c.v), c.want);
  }
}

TEST(UnixSecondsTextTest, WholeSecondsPlusFraction) {
  using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
  struct Case {
    Instant t;
    std::string_view want;
  };
  // Near 1.7e9 a double steps by 2^-22, about 2.4e-7 s, so 1ns vanishes and 123456789ns rounds to
  // 0.1234567; -500ms floors to -1 s plus 0.5 s, giving -0.5.
  const Instant base(1'700'000'000s);
  const Case cases[] = {
      {base, "1700000000"},
      {base + 250ms, "1700000000.25"},
      {base + 123'456'789ns, "1700000000.1234567"},  // as close as a double gets
      {base + 1ns, "1700000000"},                    // below a double's resolution
      {Instant(0s), "0"},
      {Instant(-500ms), "-0.5"},
      {Instant(-1500ms), "-1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(unixSecondsText(c.t), c.want);
  }
}

TEST(SecondsTextTest, StepLengths) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // secondsText divides with truncation, so -1500ms splits into -1 s and -500000000 ns, summed to
  // -1.5.
  const Case cases[] = {
      {1min, "60"},         {90s, "90"}, {1500ms, "1.5"},   {500ms, "0.5"},         {1h, "3600"},
      {1ns, "0.000000001"}, {0ns, "0"},  {-1500ms, "-1.5"}, {90s + 250ms, "90.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(secondsText(c.d), c.want);
  }
}

}  // namespace
}  // namespace base
