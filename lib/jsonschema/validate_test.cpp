/*
 * Tests validate against a schema with one member of each kind. They check the message text, the
 * order of rules, how large caller input is clipped, code-point counting for maxLength and an open
 * schema, then formatValue's Go-style printing. Each case pairs JSON text with the exact expected
 * error, where an empty error means the value must pass.
 */
#include "lib/jsonschema/validate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/matchers.hpp"

namespace jsonschema {
namespace {

using testutil::HasError;
using testutil::IsOk;

// The shape the record library derives for a tool input: every member kind once.
const nlohmann::ordered_json kInputSchema = nlohmann::ordered_json::parse(R"({
  "type": "object",
  "properties": {
    "query": {"type": "string", "description": "expression"},
    "start": {"type": "string"},
    "time": {"type": ["null", "string"]},
    "limit": {"type": "integer"},
    "ratio": {"type": "number"},
    "tags": {"type": ["null", "array"], "items": {"type": "string"}},
    "labels": {"type": "object", "additionalProperties": {"type": "string"}},
    "inner": {
      "type": "object",
      "properties": {"count": {"type": "integer"}, "ok": {"type": "boolean"}},
      "required": ["count"],
      "additionalProperties": false
    },
    "any": {}
  },
  "required": ["query", "start"],
  "additionalProperties": false
})");

TEST(ValidateTest, ReportsFirstBrokenRuleWithItsPlace) {
  struct Case {
    std::string_view value;
    std::string_view want;  // empty: valid
  };
  // The second case passes because 5.0 counts as an integer, 2 satisfies number, time and tags
  // allow null, and the empty schema under any accepts anything. A string is shown bare, so "10"
  // appears as 10 in its message, and 1e6 is typed as an integer.
  const Case cases[] = {
      {R"({"query":"up","start":"-1h"})", ""},
      {R"({"query":"up","start":"-1h","time":null,"tags":null,"limit":5.0,"ratio":2,
           "labels":{},"inner":{"count":1},"any":[1,{"a":null}]})",
       ""},
      {R"([1,2])", R"(validating root: type: [1 2] has type "array", want "object")"},
      {R"(null)", R"(validating root: type: <nil> has type "null", want "object")"},
      {R"({})", R"(validating root: required: missing properties: ["query" "start"])"},
      {R"({"start":"x"})", R"(validating root: required: missing properties: ["query"])"},
      {R"({"query":"up","start":"x","Query":"y","zeta":1})",
       R"(validating root: unexpected additional properties ["Query" "zeta"])"},
      // A present null is not missing; it fails its type instead.
      {R"({"query":null,"start":"x"})",
       R"(validating /query: type: <nil> has type "null", want "string")"},
      {R"({"query":"up","start":"x","limit":5.5})",
       R"(validating /limit: type: 5.5 has type "number", want "integer")"},
      {R"({"query":"up","start":"x","limit":"10"})",
       R"(validating /limit: type: 10 has type "string", want "integer")"},
      {R"({"query":"up","start":"x","time":5})",
       R"(validating /time: type: 5 has type "integer", want one of "null, string")"},
      {R"({"query":"up","start":"x","tags":["a",true]})",
       R"(validating /tags/1: type: true has type "boolean", want "string")"},
      {R"({"query":"up","start":"x","tags":{"a":1}})",
       R"(validating /tags: type: map[a:1] has type "object", want one of "null, array")"},
      {R"({"query":"up","start":"x","labels":{"job":"a","zone":1e6}})",
       R"(validating /labels/zone: type: 1e+06 has type "integer", want "string")"},
      {R"({"query":"up","start":"x","labels":null})",
       R"(validating /labels: type: <nil> has type "null", want "object")"},
      {R"({"query":"up","start":"x","inner":{}})",
       R"(validating /inner: required: missing properties: ["count"])"},
      {R"({"query":"up","start":"x","inner":{"count":1,"ok":"yes","x":1}})",
       R"(validating /inner/ok: type: yes has type "string", want "boolean")"},
      {R"({"query":"up","start":"x","inner":{"count":1,"x":1}})",
       R"(validating /inner: unexpected additional properties ["x"])"},
      // Order at one value: required before properties, properties before extras.
      {R"({"limit":"x","X":1})",
       R"(validating root: required: missing properties: ["query" "start"])"},
      {R"({"query":"up","start":"x","limit":"x","X":1})",
       R"(validating /limit: type: x has type "string", want "integer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Values parse as nlohmann::json, whose object keys come sorted. Uppercase sorts first, which
    // fixes the order ["Query" "zeta"].
    const auto value = nlohmann::json::parse(c.value);
    if (c.want.empty()) {
      EXPECT_THAT(validate(kInputSchema, value), IsOk());
    } else {
      EXPECT_THAT(validate(kInputSchema, value), HasError(std::string(c.want)));
    }
  }
}

TEST(ValidateTest, ShowsAtMostAKibibyteOfWhatTheCallerSent) {
  const std::string mib(1 << 20, 'x');
  const std::string kib(1024, 'x');
  // This is how a 1 MiB string is shown: its first 1024 bytes, an ellipsis and the full byte
  // count.
  const std::string cut = kib + "\u2026 (1048576 bytes)";
  nlohmann::json args = {{"query", "up"}, {"start", "x"}};

  args["limit"] = mib;
  EXPECT_THAT(validate(kInputSchema, args), HasError("validating /limit: type: " + cut +
                                                     R"( has type "string", want "integer")"));
  args.erase("limit");

  // When tags is an object, its whole map text is built and then cut at 1024 bytes. The count is
  // therefore the length of map[a:...], not of the inner string.
  args["tags"] = {{"a", mib}};  // the value's whole text is cut
  const std::string text = "map[a:" + mib + "]";
  EXPECT_THAT(validate(kInputSchema, args),
              HasError("validating /tags: type: " + text.substr(0, 1024) + "\u2026 (" +
                       std::to_string(text.size()) +
                       R"( bytes) has type "object", want one of "null, array")"));
  args.erase("tags");

  // A huge key appears clipped inside the path /labels/..., and the failing member is its value 1.
  args["labels"] = {{mib, 1}};
  EXPECT_THAT(
      validate(kInputSchema, args),
      HasError("validating /labels/" + cut + R"(: type: 1 has type "integer", want "string")"));
  args.erase("labels");

  // An unexpected key is quoted with quoteArg, which clips inside the quotes: 1024 x's, an
  // ellipsis, the closing quote and then the size.
  args[mib] = 1;
  EXPECT_THAT(validate(kInputSchema, args),
              HasError(R"(validating root: unexpected additional properties [")" +
                       cut.substr(0, 1024) + "\u2026\" (1048576 bytes)]"));
  args.erase(mib);

  // The 5000 extra keys k10000 to k14999 share a width, so they sort in numeric order. The list
  // stops after about a kilobyte and reports the total count, keeping the message under 1200
  // bytes.
  for (int i = 0; i < 5000; ++i) args["k" + std::to_string(10000 + i)] = i;
  auto many = validate(kInputSchema, args);
  ASSERT_FALSE(many.has_value());
  EXPECT_THAT(many.error().text, ::testing::StartsWith(R"(validating root: unexpected additional )"
                                                       R"(properties ["k10000" "k10001" )"));
  EXPECT_THAT(many.error().text, ::testing::EndsWith("\u2026] (5000 properties)"));
  EXPECT_LT(many.error().text.size(), 1200u);
}

// Characters are code points, as JSON Schema counts them, not bytes; a value too long is shown
// in part, with its size.
TEST(ValidateTest, MaxLengthCountsCharacters) {
  // propertyNames limits each key to 6 characters: "name", "other" and "longer" pass, while
  // "longest" fails at root with the propertyNames prefix.
  const auto schema = nlohmann::ordered_json::parse(R"({
    "type": "object",
    "properties": {"name": {"type": "string", "maxLength": 4}},
    "propertyNames": {"maxLength": 6}
  })");
  struct Case {
    std::string value;
    std::string want;  // empty: valid
  };
  const std::string mib(1 << 20, 'x');
  // The four é's are 8 bytes and the four emoji 16 bytes, yet both are 4 code points and pass. The
  // 1 MiB value is counted in full even though it is shown clipped.
  const Case cases[] = {
      {R"({"name":""})", ""},
      {R"({"name":"abcd"})", ""},
      {R"({"name":"\u00e9\u00e9\u00e9\u00e9"})", ""},                          // 8 bytes
      {R"({"name":"\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00"})", ""},  // 16 bytes
      {R"({"name":"abcde"})",
       R"(validating /name: maxLength: "abcde" is 5 characters long, want at most 4)"},
      {R"({"name":"\u00e9\u00e9\u00e9\u00e9\u00e9"})",
       "validating /name: maxLength: \"\u00e9\u00e9\u00e9\u00e9\u00e9\" is 5 characters long, "
       "want at most 4"},
      {R"({"name":")" + mib + R"("})",
       R"(validating /name: maxLength: ")" + std::string(1024, 'x') +
           "\u2026\" (1048576 bytes) is 1048576 characters long, want at most 4"},
      {R"({"name":"a","other":1,"longer":2})", ""},
      {R"({"name":"a","longest":1})",
       R"(validating root: propertyNames: maxLength: "longest" is 7 characters long, want at )"
       R"(most 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 80));
    const auto value = nlohmann::json::parse(c.value);
    if (c.want.empty()) {
      EXPECT_THAT(validate(schema, value), IsOk());
    } else {
      EXPECT_THAT(validate(schema, value), HasError(c.want));
    }
  }
}

// A hand-written output schema: no "required", extra members allowed.
TEST(ValidateTest, AcceptsExplicitOpenSchema) {
  // The schema has no required and no additionalProperties, so an empty object and extra members
  // pass. Items still applies its type to each element of spans.
  const auto schema = nlohmann::ordered_json::parse(R"({
    "type": "object",
    "properties": {"spans": {"type": "array", "items": {"type": "object"}}}
  })");
  EXPECT_THAT(validate(schema, nlohmann::json::parse(R"({"spans":[{"a":1},{}],"x":1})")), IsOk());
  EXPECT_THAT(validate(schema, nlohmann::json::parse(R"({})")), IsOk());
  EXPECT_THAT(
      validate(schema, nlohmann::json::parse(R"({"spans":[{},[1,"a",null]]})")),
      HasError(R"(validating /spans/1: type: [1 a <nil>] has type "array", want "object")"));
  EXPECT_THAT(validate(schema, nlohmann::json::parse(R"({"spans":null})")),
              HasError(R"(validating /spans: type: <nil> has type "null", want "array")"));
}

TEST(FormatValueTest, PrintsLikeGoDefaultFormat) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // Numbers print as float64. 5.0 shows as 5, exponents below -4 or from 6 up switch to e-form,
  // and a 17-digit integer is rounded to float64 precision. Object keys print in ascending order
  // at every depth.
  const Case cases[] = {
      {"5", "5"},
      {"5.0", "5"},
      {"-5.5", "-5.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"999999.5", "999999.5"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"1e21", "1e+21"},
      {"12345678901234567", "1.2345678901234568e+16"},  // read as float64, as Go does
      {R"("a b")", "a b"},
      {"true", "true"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"({"b":"x","a":1,"c":[null,{"d":false}]})", "map[a:1 b:x c:[<nil> map[d:false]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(formatValue(nlohmann::json::parse(c.json)), c.want);
  }
}

}  // namespace
}  // namespace jsonschema
