/*
 * Tests the record library, where a record type lists its members in a static constexpr fields()
 * tuple built from field, omitEmpty and bounded, and schemaFor, decode, encode and encodeText all
 * work from that one tuple. The tests fix the derived JSON Schema text key by key. They check that
 * decode errors are worded as Go's encoding/json words them, with record, member path and type.
 * They check that encoded keys ascend, that empty optional members are left out and that
 * non-finite numbers are refused. The last test checks that the derivations agree: an encoded
 * value passes its own schema and decodes back equal.
 */
#include "lib/record/record.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/jsonschema/validate.hpp"
#include "testutil/matchers.hpp"

namespace record {
namespace {

using testutil::HasError;
using testutil::IsOk;
using testutil::IsOkAnd;

// Nested record that Sample uses both as a single member and as list elements; count is required
// in its schema, while ok is left out of the required list and of the encoded output when false.
struct Inner {
  static constexpr std::string_view kName = "Inner";
  std::int64_t Count = 0;
  bool Ok = false;

  bool operator==(const Inner&) const = default;
  static constexpr auto fields() {
    return std::tuple{field("count", &Inner::Count), omitEmpty("ok", &Inner::Ok)};
  }
};

// Every member kind once, required and optional.
struct Sample {
  // The name that recordName returns and that decode errors start with, as in
  // "Inner.nested.count"; a record without kName is called "record" instead.
  static constexpr std::string_view kName = "Sample";
  std::string Query;
  std::int64_t Limit = 0;
  std::uint32_t Budget = 0;
  double Ratio = 0;
  bool Flag = false;
  // An optional member gets a ["null","string"] type in the schema and lets decode tell an absent
  // key from one set to an empty string.
  std::optional<std::string> Time;
  std::optional<std::int64_t> Step;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  Inner Nested;
  std::vector<Inner> Items;
  // A free-form value: its schema carries only the description and no type, and encoding leaves it
  // out while it is null.
  nlohmann::json Value;
  // Declared with field, so "names" is required and always written, as null when the optional is
  // unset, even though the schema also allows null.
  std::optional<std::vector<std::string>> Names;
  std::map<std::string, std::vector<double>> Series;

  bool operator==(const Sample&) const = default;
  static constexpr auto fields() {
    // Members come out in schema properties in this order; field members go into "required" and
    // are always encoded, omitEmpty members do neither and are dropped when zero, false, empty or
    // nullopt; the third argument becomes "description".
    return std::tuple{
        field("query", &Sample::Query, "Metric query expression"),
        omitEmpty("limit", &Sample::Limit, "Max number of samples"),
        field("budget", &Sample::Budget),
        field("ratio", &Sample::Ratio),
        omitEmpty("flag", &Sample::Flag),
        omitEmpty("time", &Sample::Time, "Evaluation time"),
        omitEmpty("step", &Sample::Step),
        field("tags", &Sample::Tags, "Tag list"),
        omitEmpty("labels", &Sample::Labels),
        field("nested", &Sample::Nested, "Inner part"),
        omitEmpty("items", &Sample::Items),
        omitEmpty("value", &Sample::Value, "Anything"),
        field("names", &Sample::Names),
        omitEmpty("series", &Sample::Series),
    };
  }
};

// No members and no kName; its schema has no "required" key at all.
struct Empty {
  static constexpr auto fields() { return std::tuple{}; }
};

// Self-recursive through a vector of itself, which containsItself detects; having no kName, it is
// named "record".
struct Node {
  std::string Name;
  std::vector<Node> Children;
  static constexpr auto fields() {
    return std::tuple{field("name", &Node::Name), omitEmpty("children", &Node::Children)};
  }
};

struct Holder {  // reaches a self-containing record without being one itself
  std::optional<Node> Root;
  static constexpr auto fields() { return std::tuple{field("root", &Holder::Root)}; }
};

// One member per numeric width so the range cases can each set a single key; all are omitEmpty, so
// keys left out need no value.
struct Ints {
  static constexpr std::string_view kName = "Ints";
  std::int64_t I64 = 0;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  static constexpr auto fields() {
    return std::tuple{omitEmpty("i64", &Ints::I64), omitEmpty("i32", &Ints::I32),
                      omitEmpty("u32", &Ints::U32), omitEmpty("u64", &Ints::U64),
                      omitEmpty("f32", &Ints::F32)};
  }
};

static_assert(containsItself<Node>);
static_assert(containsItself<Holder>);
// Sample holds Inner and lists of Inner, but no path leads back to Sample.
static_assert(!containsItself<Sample>);
static_assert(recordName<Sample>() == "Sample");
static_assert(recordName<Node>() == "record");

// Vectors get ["null","array"] even when not optional, while maps get plain "object" with
// additionalProperties for their values; nested records repeat their own properties, required list
// and additionalProperties false; keys inside each member run type, description, then items or
// properties.
TEST(SchemaForTest, DerivesEveryMemberKind) {
  EXPECT_EQ(
      schemaFor<Sample>().dump(),
      R"({"type":"object","properties":{)"
      R"("query":{"type":"string","description":"Metric query expression"},)"
      R"("limit":{"type":"integer","description":"Max number of samples"},)"
      R"("budget":{"type":"integer"},)"
      R"("ratio":{"type":"number"},)"
      R"("flag":{"type":"boolean"},)"
      R"("time":{"type":["null","string"],"description":"Evaluation time"},)"
      R"("step":{"type":["null","integer"]},)"
      R"("tags":{"type":["null","array"],"description":"Tag list","items":{"type":"string"}},)"
      R"("labels":{"type":"object","additionalProperties":{"type":"string"}},)"
      R"("nested":{"type":"object","description":"Inner part","properties":{)"
      R"("count":{"type":"integer"},"ok":{"type":"boolean"}},)"
      R"("required":["count"],"additionalProperties":false},)"
      R"("items":{"type":["null","array"],"items":{"type":"object","properties":{)"
      R"("count":{"type":"integer"},"ok":{"type":"boolean"}},)"
      R"("required":["count"],"additionalProperties":false}},)"
      R"("value":{"description":"Anything"},)"
      R"("names":{"type":["null","array"],"items":{"type":"string"}},)"
      R"("series":{"type":"object","additionalProperties":)"
      R"({"type":["null","array"],"items":{"type":"number"}}}},)"
      R"("required":["query","budget","ratio","tags","nested","names"],)"
      R"("additionalProperties":false})");
}

// Even an optional map keeps a plain "object" type, so a client sending null fails validation,
// though decode accepts the key being absent.
TEST(SchemaForTest, OptionalMapRefusesNullAsAnyMap) {
  struct Filters {
    std::optional<std::map<std::string, std::string>> Tags;
    static constexpr auto fields() { return std::tuple{omitEmpty("tags", &Filters::Tags, "T")}; }
  };
  EXPECT_EQ(
      schemaFor<Filters>().dump(),
      R"({"type":"object","properties":{)"
      R"("tags":{"type":"object","description":"T","additionalProperties":{"type":"string"}}},)"
      R"("additionalProperties":false})");
  EXPECT_THAT(jsonschema::validate(schemaFor<Filters>(), nlohmann::json::parse(R"({"tags":null})")),
              HasError(R"(validating /tags: type: <nil> has type "null", want "object")"));
  // Absent and empty stay apart in the member.
  EXPECT_THAT(decode<Filters>(nlohmann::json::object()),
              IsOkAnd(testing::Field(&Filters::Tags, std::nullopt)));
  // A present empty object yields an engaged optional holding an empty map, unlike the absent key
  // above.
  auto empty = decode<Filters>(nlohmann::json::parse(R"({"tags":{}})"));
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(empty->Tags, testing::Optional(testing::IsEmpty()));
}

// Names a client sends: the bound reaches every string of a bounded member, map keys included,
// and only when the schema is derived with one.
TEST(SchemaForTest, BoundedMembersTakeTheLengthBound) {
  // bounded wraps field or omitEmpty to mark members whose strings take the length bound; query is
  // left unwrapped to show it gets none.
  struct Filters {
    std::string ID;
    std::optional<std::string> Service;
    std::optional<std::vector<std::string>> Groups;
    std::optional<std::map<std::string, std::string>> Tags;
    std::string Query;
    static constexpr auto fields() {
      return std::tuple{
          bounded(field("id", &Filters::ID, "I")), bounded(omitEmpty("service", &Filters::Service)),
          bounded(omitEmpty("groups", &Filters::Groups)),
          bounded(omitEmpty("tags", &Filters::Tags)), omitEmpty("query", &Filters::Query)};
    }
  };
  // The bound lands on the string itself, on an optional string, on array items, and on both map
  // values and map keys through propertyNames.
  EXPECT_EQ(schemaFor<Filters>({.maxLength = 8}).dump(),
            R"({"type":"object","properties":{)"
            R"("id":{"type":"string","description":"I","maxLength":8},)"
            R"("service":{"type":["null","string"],"maxLength":8},)"
            R"("groups":{"type":["null","array"],"items":{"type":"string","maxLength":8}},)"
            R"("tags":{"type":"object","propertyNames":{"maxLength":8},)"
            R"("additionalProperties":{"type":"string","maxLength":8}},)"
            R"("query":{"type":"string"}},)"
            R"("required":["id"],"additionalProperties":false})");
  // Without the maxLength option no member carries a bound, bounded or not.
  EXPECT_EQ(schemaFor<Filters>().dump().find("maxLength"), std::string::npos);

  const auto schema = schemaFor<Filters>({.maxLength = 8});
  struct Case {
    std::string_view args;
    std::string_view want;  // empty: valid
  };
  // The first case passes: "é1234567" is 9 bytes but 8 characters, so the bound counts characters;
  // the unbounded query may be any length. Each failing case exceeds 8 by one and names its JSON
  // pointer.
  const Case cases[] = {
      {R"({"id":"12345678","service":"é1234567","groups":["abcdefgh"],"tags":{"k":"v"},
           "query":"far longer than eight"})",
       ""},
      {R"({"id":"123456789"})",
       R"(validating /id: maxLength: "123456789" is 9 characters long, want at most 8)"},
      {R"({"id":"","groups":["a","abcdefghi"]})",
       R"(validating /groups/1: maxLength: "abcdefghi" is 9 characters long, want at most 8)"},
      {R"({"id":"","tags":{"k":"123456789"}})",
       R"(validating /tags/k: maxLength: "123456789" is 9 characters long, want at most 8)"},
      {R"({"id":"","tags":{"123456789":"v"}})",
       R"(validating /tags: propertyNames: maxLength: "123456789" is 9 characters long, )"
       R"(want at most 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto args = nlohmann::json::parse(c.args);
    if (c.want.empty()) {
      EXPECT_THAT(jsonschema::validate(schema, args), IsOk());
    } else {
      EXPECT_THAT(jsonschema::validate(schema, args), HasError(std::string(c.want)));
    }
  }
}

// With no members the schema keeps "properties" and additionalProperties false, so only {}
// validates.
TEST(SchemaForTest, RecordWithoutMembersAcceptsOnlyEmptyObject) {
  EXPECT_EQ(schemaFor<Empty>().dump(),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

// Keys must match exactly: "Query" differs by case and, like "unknown", is ignored without error;
// 5.0 fills the int64 limit because it is whole, and the integer 2 fills the double ratio.
TEST(DecodeTest, FillsMembersByExactKey) {
  const auto args = nlohmann::json::parse(R"({
    "query": "up", "limit": 5.0, "budget": 7, "ratio": 2, "flag": true, "time": "",
    "step": 0, "tags": ["a", "b"], "labels": {"job": "x"}, "nested": {"count": 3},
    "items": [{"count": 1, "ok": true}, {}], "value": [1, "a"], "names": [],
    "series": {"s": [0.5]}, "Query": "ignored", "unknown": 1
  })");
  Sample want;
  want.Query = "up";
  want.Limit = 5;
  want.Budget = 7;
  want.Ratio = 2;
  want.Flag = true;
  want.Time = "";  // present though empty: not the same as absent
  want.Step = 0;
  want.Tags = {"a", "b"};
  want.Labels = {{"job", "x"}};
  want.Nested.Count = 3;
  // The empty object {} in items decodes to a default Inner, {0, false}.
  want.Items = {{1, true}, {0, false}};
  want.Value = nlohmann::json::parse(R"([1, "a"])");
  // An empty JSON array gives an engaged optional holding an empty vector, not nullopt.
  want.Names = std::vector<std::string>{};
  want.Series = {{"s", {0.5}}};
  EXPECT_THAT(decode<Sample>(args), IsOkAnd(want));
}

TEST(DecodeTest, AbsentAndNullKeepDefaults) {
  // Non-zero initialisers show that decode starts from a default-constructed record and only
  // changes members whose keys are present.
  struct Defaults {
    std::int64_t Limit = 20;
    std::optional<std::string> Time = "now";
    std::vector<std::string> Tags{"x"};
    static constexpr auto fields() {
      return std::tuple{omitEmpty("limit", &Defaults::Limit), omitEmpty("time", &Defaults::Time),
                        omitEmpty("tags", &Defaults::Tags)};
    }
  };
  auto absent = decode<Defaults>(nlohmann::json::object());
  ASSERT_THAT(absent, IsOk());
  EXPECT_EQ(absent->Limit, 20);
  EXPECT_EQ(absent->Time, "now");
  EXPECT_THAT(absent->Tags, testing::ElementsAre("x"));

  // As Go's decoder: null has no effect on a plain value and clears what may be absent.
  auto nulls = decode<Defaults>(nlohmann::json::parse(R"({"limit":null,"time":null,"tags":null,
                                                          "Limit":5})"));
  ASSERT_THAT(nulls, IsOk());
  // null leaves a plain int64 at its default, and "Limit":5 is ignored because the key's case
  // differs.
  EXPECT_EQ(nulls->Limit, 20);
  // null clears an optional to nullopt and a vector to empty.
  EXPECT_EQ(nulls->Time, std::nullopt);
  EXPECT_THAT(nulls->Tags, testing::IsEmpty());
}

TEST(DecodeTest, IntegersTakeWholeNumbersInRangeOnly) {
  struct Case {
    std::string_view args;
    std::string_view want;  // empty: accepted
  };
  // The number in each message follows the JSON number form: 9.3e18 prints as 9300000000000000000,
  // 1e30 as 1e+30 and -1.0 as -1. -9.223372036854775808e18 is exactly -2^63, so it fits int64;
  // 1.8446744073709552e19 is 2^64 as a double, one past the uint64 maximum; 1e39 exceeds the
  // float32 range near 3.4e38.
  const Case cases[] = {
      {R"({"i64":5.0})", ""},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":-9.223372036854775808e18})", ""},
      {R"({"u64":18446744073709551615})", ""},
      {R"({"u32":4294967295,"i32":-2147483648})", ""},
      {R"({"f32":1e38})", ""},
      {R"({"i64":5.5})", "number 5.5 into Go struct field Ints.i64 of type int64"},
      {R"({"i64":1e30})", "number 1e+30 into Go struct field Ints.i64 of type int64"},
      {R"({"i64":9.3e18})",
       "number 9300000000000000000 into Go struct field Ints.i64 of type int64"},
      {R"({"i64":1e-7})", "number 1e-7 into Go struct field Ints.i64 of type int64"},
      {R"({"i64":9223372036854775808})",
       "number 9223372036854775808 into Go struct field Ints.i64 of type int64"},
      {R"({"i32":-2147483649})", "number -2147483649 into Go struct field Ints.i32 of type int32"},
      {R"({"u32":-1})", "number -1 into Go struct field Ints.u32 of type uint32"},
      {R"({"u32":-1.0})", "number -1 into Go struct field Ints.u32 of type uint32"},
      {R"({"u32":4294967296})", "number 4294967296 into Go struct field Ints.u32 of type uint32"},
      {R"({"u64":1.8446744073709552e19})",
       "number 18446744073709551616 into Go struct field Ints.u64 of type uint64"},
      {R"({"f32":1e39})", "number 1e+39 into Go struct field Ints.f32 of type float32"},
      {R"({"i64":"5"})", "string into Go struct field Ints.i64 of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto got = decode<Ints>(nlohmann::json::parse(c.args));
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, HasError("json: cannot unmarshal " + std::string(c.want)));
    }
  }
  // The float written form lands exactly on the int64 minimum, not one off from rounding.
  EXPECT_THAT(decode<Ints>(nlohmann::json::parse(R"({"i64":-9.223372036854775808e18})")),
              IsOkAnd(testing::Field(&Ints::I64, std::numeric_limits<std::int64_t>::min())));
}

TEST(DecodeTest, WrongKindNamesRecordMemberAndType) {
  struct Case {
    std::string_view args;
    std::string_view want;
  };
  // A wrong top-level kind names only the record; member errors name the record, member and
  // expected type. Element errors give the element type ("string" for ["a",1]), an optional gives
  // its inner type, and nested records prefix the inner record's name to the dotted path, as in
  // "Inner.items.count".
  const Case cases[] = {
      {R"([])", "array into Go value of type Sample"},
      {R"({"query":5})", "number into Go struct field Sample.query of type string"},
      {R"({"time":5})", "number into Go struct field Sample.time of type string"},
      {R"({"flag":"true"})", "string into Go struct field Sample.flag of type bool"},
      {R"({"tags":"a"})", "string into Go struct field Sample.tags of type []string"},
      {R"({"tags":["a",1]})", "number into Go struct field Sample.tags of type string"},
      {R"({"labels":{"a":true}})", "bool into Go struct field Sample.labels of type string"},
      {R"({"labels":[]})", "array into Go struct field Sample.labels of type map[string]string"},
      {R"({"series":{"s":{}}})", "object into Go struct field Sample.series of type []float64"},
      {R"({"nested":{"count":"x"}})",
       "string into Go struct field Inner.nested.count of type int64"},
      {R"({"items":[{"count":1.5}]})",
       "number 1.5 into Go struct field Inner.items.count of type int64"},
      {R"({"nested":1})", "number into Go struct field Sample.nested of type Inner"},
      {R"({"names":{}})", "object into Go struct field Sample.names of type []string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_THAT(decode<Sample>(nlohmann::json::parse(c.args)),
                HasError("json: cannot unmarshal " + std::string(c.want)));
  }
  // The path through a recursive member skips array indexes, and the unnamed record shows as
  // "record".
  EXPECT_THAT(decode<Node>(nlohmann::json::parse(R"({"children":[{"name":1}]})")),
              HasError("json: cannot unmarshal number into Go struct field record.children.name "
                       "of type string"));
}

TEST(EncodeTest, KeysAscendAtEveryDepth) {
  // Members are declared out of key order on purpose, so the ascending output is shown to come
  // from sorting.
  struct Page {
    std::vector<std::string> Traces;
    std::string NextEnd;
    bool HasMore = false;
    std::map<std::string, std::string> Tags;
    static constexpr auto fields() {
      return std::tuple{field("traces", &Page::Traces), field("next_end", &Page::NextEnd),
                        field("has_more", &Page::HasMore), field("tags", &Page::Tags)};
    }
  };
  // Empty members declared with field are still written: an empty vector as [], an empty map as {}
  // and an empty string as "".
  EXPECT_THAT(
      encode(Page{}),
      IsOkAnd(nlohmann::json::parse(R"({"has_more":false,"next_end":"","tags":{},"traces":[]})")));
  // Sorting reorders object and map keys but never list elements: traces keeps "b" before "a".
  Page page{{"b", "a"}, "t", true, {{"z", "1"}, {"a", "2"}}};
  auto got = encode(page);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->dump(),
            R"({"has_more":true,"next_end":"t","tags":{"a":"2","z":"1"},"traces":["b","a"]})");
}

TEST(EncodeTest, LeavesOutEmptyOptionalMembers) {
  auto empty = encode(Sample{});
  ASSERT_THAT(empty, IsOk());
  // ratio dumps as 0.0 because the encoded value keeps it as a float; names is null since the
  // unset optional is required.
  EXPECT_EQ(empty->dump(),
            R"({"budget":0,"names":null,"nested":{"count":0},"query":"","ratio":0.0,"tags":[]})");

  Sample full;
  // Each value here is non-empty for its kind: -1 is written although negative, a list holding one
  // default Inner is written and its false ok left out, Value false is written while a default
  // null Value is not, and a map with one empty list is written.
  full.Limit = -1;
  full.Flag = true;
  full.Time = "";  // set but empty text is still written
  full.Step = 0;
  full.Labels = {{"k", "v"}};
  full.Items = {Inner{}};
  full.Value = false;
  full.Names = std::vector<std::string>{};
  full.Series = {{"s", {}}};
  auto got = encode(full);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->dump(),
            R"({"budget":0,"flag":true,"items":[{"count":0}],"labels":{"k":"v"},"limit":-1,)"
            R"("names":[],"nested":{"count":0},"query":"","ratio":0.0,"series":{"s":[]},)"
            R"("step":0,"tags":[],"time":"","value":false})");
}

TEST(EncodeTest, RefusesNonFiniteNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view name;
    Sample value;
    std::string_view want;
  };
  // A non-finite number is placed at three depths: a plain member, a list inside a map and a
  // free-form JSON value; both encode and encodeText must fail with the same message.
  Sample ratio;
  ratio.Ratio = nan;
  Sample series;
  series.Series = {{"s", {1, inf}}};
  Sample any;
  any.Value = nlohmann::json::object({{"a", nlohmann::json::array({-inf})}});
  const Case cases[] = {
      {"member", ratio, "json: unsupported value: NaN"},
      {"list in map", series, "json: unsupported value: +Inf"},
      {"free-form value", any, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(encode(c.value), HasError(std::string(c.want)));
    EXPECT_THAT(encodeText(c.value), HasError(std::string(c.want)));
  }
}

// Results are written straight to text; that text must be the encoded value as the generic
// writer writes it, down to key order, escapes and number forms.
TEST(EncodeTest, TextIsTheEncodedValueWritten) {
  Sample full;
  // The query holds HTML characters, a quote, a two-byte letter, an invalid byte and U+2028, each
  // of which the writer escapes or replaces.
  full.Query = "rate(x[5m]) < 1 && <b>\"é\xff\u2028";
  // Written as max minus one because 9223372036854775808 does not fit int64 before the minus sign
  // applies.
  full.Limit = -9'223'372'036'854'775'807 - 1;
  full.Budget = 4'294'967'295u;
  full.Flag = true;
  full.Time = "";
  full.Step = 0;
  // 1e21 is the first value written with an exponent.
  full.Ratio = 1e21;
  full.Tags = {"", "\t\n"};
  // The keys are given out of order, and "<" and "&" must come out escaped.
  full.Labels = {{"z", "1"}, {"<", ">"}, {"A", "&"}};
  full.Items = {Inner{5, true}, Inner{}};
  // Keys inside the free-form value are re-sorted too, and -0.0, 0.000001 and 1e-7 sit at the
  // edges of the number forms.
  full.Value = nlohmann::json::parse(R"({"b":[1.0,0.000001,1e-7,-0.0],"a":{"<":null}})");
  full.Names = std::vector<std::string>{};
  full.Series = {{"s", {5.0, 0.1, 123456789.125, 1e-300}}, {"e", {}}};
  // The default and the full Sample both go through encode and then appendJSON; encodeText must
  // produce that exact text.
  for (const Sample& value : {Sample{}, full}) {
    auto json = encode(value);
    ASSERT_THAT(json, IsOk());
    std::string want;
    appendJSON(want, *json);
    SCOPED_TRACE(want);
    EXPECT_THAT(encodeText(value), IsOkAnd(want));
  }
  // Leaves omit their empty children, and "children" sorts before "name" at every level.
  Node tree{"root", {{"a", {{"b", {}}}}, {"c", {}}}};
  EXPECT_THAT(
      encodeText(tree),
      IsOkAnd(std::string(
          R"({"children":[{"children":[{"name":"b"}],"name":"a"},{"name":"c"}],"name":"root"})")));
}

// What the server does with a tool's record: encode, check against the derived schema,
// decode again. The three derivations must agree.
TEST(RecordTest, EncodedValuePassesItsSchemaAndDecodesBack) {
  Sample s;
  s.Query = "up";
  s.Limit = 3;
  // 4000000000 is above the int32 range but within uint32, so budget must keep its full width on
  // the way back.
  s.Budget = 4000000000;
  s.Ratio = 0.25;
  s.Time = "now";
  s.Tags = {"a"};
  s.Labels = {{"k", "v"}};
  s.Nested = {7, true};
  s.Items = {{1, false}};
  s.Value = nlohmann::json::parse(R"({"x":[1,null]})");
  s.Series = {{"s", {1.5, -2}}};
  const auto schema = schemaFor<Sample>();
  // Each value is encoded, validated against the schema, decoded back equal, and its text form
  // parsed and validated again.
  for (const Sample& value : {Sample{}, s}) {
    auto json = encode(value);
    ASSERT_THAT(json, IsOk());
    SCOPED_TRACE(json->dump());
    EXPECT_THAT(jsonschema::validate(schema, *json), IsOk());
    EXPECT_THAT(decode<Sample>(*json), IsOkAnd(value));
    EXPECT_THAT(jsonschema::validate(schema, nlohmann::json::parse(*encodeText(value))), IsOk());
  }

  // A recursive record has to round-trip too: decoding the encoded tree and encoding again gives
  // the same dump.
  Node tree{"root", {{"a", {{"b", {}}}}, {"c", {}}}};
  auto json = encode(tree);
  ASSERT_THAT(json, IsOk());
  EXPECT_EQ(json->dump(),
            R"({"children":[{"children":[{"name":"b"}],"name":"a"},{"name":"c"}],"name":"root"})");
  auto back = decode<Node>(*json);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(encode(*back)->dump(), json->dump());
}

}  // namespace
}  // namespace record
