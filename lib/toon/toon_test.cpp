// Cases the official fixtures (fixtures_test.cpp) leave out: failures, numbers outside the plain
// range, and list items whose first field opens a block of its own.
#include "lib/toon/toon.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/matchers.hpp"

namespace toon {
namespace {

using json = nlohmann::ordered_json;
using testutil::HasError;

// Each case is encoded with the default options (two-space indent, comma delimiter) and compared
// as whole text, with "\n" between lines and none after the last one.
TEST(EncodeTest, WritesShapesTheFixturesDoNotCover) {
  struct Case {
    const char* name;
    json input;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // In the first case the root array gives "[1]:", and the item's first field cfg sits on the
  // hyphen line. cfg's own fields go six spaces deep, while id stays at four, the depth of the
  // item's later fields. The "1" is quoted because it reads as a number.
  const Case cases[] = {
      {"nested object as a list item's first field",
       json::parse(R"([{"cfg":{"a":"1","b":"x"},"id":"s1"}])"),
       "[1]:\n  - cfg:\n      a: \"1\"\n      b: x\n    id: s1"},
      {"empty object as a list item's first field", json::parse(R"([{"cfg":{},"id":"s1"}])"),
       "[1]:\n  - cfg:\n    id: s1"},
      {"empty object as a later field", json::parse(R"([{"id":"s1","cfg":{}}])"),
       "[1]:\n  - id: s1\n    cfg:"},
      {"table inside a list item after its first field",
       json::parse(R"([{"op":"x","attrs":[{"k":"a","d":"p, q"},{"k":"b","d":"r"}]}])"),
       "[1]:\n  - op: x\n    attrs[2]{k,d}:\n      a,\"p, q\"\n      b,r"},
      {"non-finite numbers become null", json::array({std::nan(""), inf, -inf}),
       "[3]: null,null,null"},
      {"exponent outside the plain range", json::array({1e21, 1.5e-7, -2.5e300}),
       "[3]: 1e+21,1.5e-7,-2.5e+300"},
      {"plain inside it, shortest digits filled with zeros",
       json::array({999999999999999900000.0, 1152921504606846976.0, 123.456, -1.5, 0.000001, -0.0,
                    0.1 + 0.2}),
       "[7]: 999999999999999900000,1152921504606847000,123.456,-1.5,0.000001,0,"
       "0.30000000000000004"},
      {"64-bit integers",
       json::array(
           {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()}),
       "[2]: 18446744073709551615,-9223372036854775808"},
      {"metric store value texts", json::parse(R"({"a":"+Inf","b":"-Inf","c":"NaN","d":"0.25"})"),
       "a: +Inf\nb: \"-Inf\"\nc: NaN\nd: \"0.25\""},
      {"texts with spaces at their ends, Unicode ones too",
       json::parse(R"({"a":"x\u00a0","b":"\u3000x","c":"x y","d":"\u00e9"})"),
       "a: \"x\u00a0\"\nb: \"\u3000x\"\nc: x y\nd: \u00e9"},
      {"a control character escaped", json::parse(R"({"a":"x\u001fy\u007f"})"),
       "a: \"x\\u001fy\u007f\""},
      {"texts with the catalog's punctuation",
       json::parse(R"({"a":"Source IP:port","b":"a | b","c":"4xx/5xx","d":"1.0\u20134.5"})"),
       "a: \"Source IP:port\"\nb: a | b\nc: 4xx/5xx\nd: 1.0\u20134.5"},
  };
  // SCOPED_TRACE adds the case name to any failure message, so a failing row can be told from the
  // others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = encode(c.input);
    // ASSERT_TRUE returns from the whole test on the first case that fails to encode, printing the
    // error text; the cases after it do not run.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// Options are set per case with designated initializers, and a case that leaves them empty gets
// the defaults.
TEST(EncodeTest, FailsOnWhatCannotBeWritten) {
  struct Case {
    const char* name;
    json input;
    Options options;
    std::string want;
  };
  const Case cases[] = {
      {"invalid UTF-8 in a value",
       json{{"a", "ok\xff"}},
       {},
       R"(toon: text is not valid UTF-8: "ok\xff")"},
      {"invalid UTF-8 in a quoted key",
       json{{"a b\xc3", 1}},
       {},
       R"(toon: text is not valid UTF-8: "a b\xc3")"},
      {"invalid UTF-8 in a table cell",
       json::array({json{{"k", "\xe2\x80"}}}),
       {},
       R"(toon: text is not valid UTF-8: "\xe2\x80")"},
      {"binary value",
       json{{"a", json::binary({1, 2})}},
       {},
       "toon: cannot encode a value of type binary"},
      {"zero indent", json{{"a", 1}}, {.indent = 0}, "toon: indent must be at least 1"},
      {"other delimiter",
       json{{"a", 1}},
       {.delimiter = ';'},
       R"(toon: delimiter must be a comma, a tab or a pipe, not ";")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected message is the full text, including its "toon: " prefix.
    EXPECT_THAT(encode(c.input, c.options), HasError(c.want));
  }
}

}  // namespace
}  // namespace toon
