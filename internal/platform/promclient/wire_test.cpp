/*
 * Checks the promclient wire readers against fixed texts and against reference readers. The number
 * readers are compared with exact answers and, for plain decimals, bit for bit with std::strtod on
 * random and hand-picked texts. Query answers go through decodeQuery, which reads each body twice:
 * once in two steps and once in the single pass that envelope(body, true) enables. Every query
 * test therefore also checks that both paths give the same data, or the same error text. The
 * remaining tests cover envelope members, label, series and metadata lists, and the exact error
 * messages, which follow the wording of Go's decoder.
 */
#include "internal/platform/promclient/wire.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/promclient/wire_testing.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::promclient {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;
using testutil::HasError;
using testutil::IsOk;
using testutil::IsOkAnd;

// Errors use Go's strconv wording. An underflow to zero is accepted, but an overflow is refused.
// Each malformed text, including one with a leading space or a hex prefix, fails with a message
// ending in "invalid syntax".
TEST(ParseSampleValueTest, ReadsTheStoreTexts) {
  EXPECT_THAT(parseSampleValue("1.5"), IsOkAnd(1.5));
  EXPECT_THAT(parseSampleValue("-0.25"), IsOkAnd(-0.25));
  EXPECT_THAT(parseSampleValue("1e+21"), IsOkAnd(1e21));
  EXPECT_THAT(parseSampleValue("+Inf"), IsOkAnd(std::numeric_limits<double>::infinity()));
  EXPECT_THAT(parseSampleValue("-Inf"), IsOkAnd(-std::numeric_limits<double>::infinity()));
  auto nan = parseSampleValue("NaN");
  ASSERT_THAT(nan, IsOk());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_THAT(parseSampleValue("1e-400"), IsOkAnd(0.0));  // underflow is no error, as in Go
  EXPECT_THAT(parseSampleValue("1e999"),
              HasError(R"(strconv.ParseFloat: parsing "1e999": value out of range)"));
  for (std::string_view bad : {"", "abc", "1.5x", " 1", "++1", "+-1", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseSampleValue(bad), HasError(testing::EndsWith(": invalid syntax")));
  }
}

// The quick reading of plain decimals must round exactly as the full reader does.
TEST(ParseSampleValueTest, PlainDecimalsReadAsStrtodReadsThem) {
  // The fixed seed makes a failing text repeat on every run. The texts have up to 12 integer
  // digits, an optional fraction of up to 12 digits and an optional exponent of one or two digits,
  // so they stay within range and never overflow.
  std::mt19937_64 rng(7);
  const auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string text = rng() % 4 == 0 ? "-" : "";
    text += digits(1 + static_cast<int>(rng() % 12));
    if (rng() % 2 == 0) text += "." + digits(1 + static_cast<int>(rng() % 12));
    if (rng() % 4 == 0) {
      text += rng() % 2 == 0 ? "e" : "E";
      if (rng() % 2 == 0) text += rng() % 2 == 0 ? "-" : "+";
      text += digits(1 + static_cast<int>(rng() % 2));
    }
    const double want = std::strtod(text.c_str(), nullptr);
    auto got = parseSampleValue(text);
    ASSERT_THAT(got, IsOk()) << text;
    // Bit patterns are compared rather than doubles, so a wrong last bit fails, and -0 must keep
    // its sign where == would treat it as 0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want)) << text;
  }
  // These are edge cases. 9007199254740993 is 2^53+1 and cannot be held exactly. 1e22 is held
  // exactly, but 1e23 is not. 4.9e-324 is the smallest subnormal. The 24-digit integer does not
  // fit in 64 bits. "1." and ".5" are valid sample values even though parseTimestampMillis refuses
  // them.
  for (std::string_view text : {"9007199254740993", "0.1", "-0", "123456789012345678901234", "1e22",
                                "1e23", "4.9e-324", "00012", "1.", ".5", "1e+0004"}) {
    SCOPED_TRACE(text);
    auto got = parseSampleValue(text);
    ASSERT_THAT(got, IsOk());
    const double want = std::strtod(std::string(text).c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want));
  }
}

// Fraction digits past the third are cut, not rounded, so ".78199" gives 781. A missing or short
// fraction is padded, so ".7" gives 700. An exponent form is also accepted. The last two results
// are exact millisecond integers well above 2^53.
TEST(ParseTimestampTest, MillisecondsFromDecimalSeconds) {
  EXPECT_THAT(parseTimestampMillis("1435781451.781"), IsOkAnd(1435781451781));
  EXPECT_THAT(parseTimestampMillis("1435781451"), IsOkAnd(1435781451000));
  EXPECT_THAT(parseTimestampMillis("1435781451.7"), IsOkAnd(1435781451700));
  EXPECT_THAT(parseTimestampMillis("1435781451.78199"), IsOkAnd(1435781451781));
  EXPECT_THAT(parseTimestampMillis("-1.5"), IsOkAnd(-1500));
  EXPECT_THAT(parseTimestampMillis("1.4e9"), IsOkAnd(1400000000000));
  EXPECT_THAT(parseTimestampMillis("0.001"), IsOkAnd(1));
  EXPECT_THAT(parseTimestampMillis("123456789012345.5"), IsOkAnd(123456789012345500));
  EXPECT_THAT(parseTimestampMillis("1234567890123456"), IsOkAnd(1234567890123456000));
  // Unlike sample values, a bare trailing dot or a leading dot is refused here. Each such error
  // starts with "invalid timestamp ".
  for (std::string_view bad : {"1.2.3", "1.", ".5", "1x", "1.5x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseTimestampMillis(bad), HasError(testing::StartsWith("invalid timestamp ")));
  }
  // Twenty digits of seconds cannot fit in an int64 count of milliseconds, so only the "invalid"
  // prefix is required.
  EXPECT_THAT(parseTimestampMillis("99999999999999999999"),
              HasError(testing::StartsWith("invalid")));
}

// Decodes body's envelope and then its query data, as one call does: in two steps, and in
// the one pass of the query operations, which must agree on results and errors alike.
base::Result<QueryData> decodeQuery(std::string body) {
  // envelope() takes its body by non-const reference and may grow it. The copy is made before the
  // first read so the one-pass Decoder gets an untouched body of its own.
  std::string copy = body;
  Decoder d;
  auto env = d.envelope(body);
  // If the envelope fails, its error becomes the result, so the two paths are compared on envelope
  // errors as well as data errors.
  auto twoSteps = env ? d.queryData(body, *env) : std::unexpected(env.error());
  Decoder once;
  auto env1 = once.envelope(copy, true);
  auto onePass = env1 ? once.queryData(copy, *env1) : std::unexpected(env1.error());
  EXPECT_EQ(twoSteps.has_value(), onePass.has_value());
  if (twoSteps && onePass) {
    EXPECT_EQ(show(*twoSteps), show(*onePass));
  } else if (!twoSteps && !onePass) {
    EXPECT_EQ(twoSteps.error().text, onePass.error().text);
  }
  // The two-step result is returned, so each test's assertions apply to that path and the
  // single-pass path is held to it.
  return twoSteps;
}

TEST(DecoderTest, ReadsEnvelopeMembers) {
  Decoder d;
  std::string body =
      R"({"status":"error","errorType":"bad_data","error":"parse error at char 3","data":null,)"
      R"("warnings":["w"]})";
  auto env = d.envelope(body);
  ASSERT_THAT(env, IsOk());
  EXPECT_EQ(env->status, "error");
  EXPECT_EQ(env->errorType, "bad_data");
  EXPECT_EQ(env->error, "parse error at char 3");
  // hasData is true for "data":null: it records that the member is present, not that it holds a
  // value. The warnings member leaves the envelope untouched.
  EXPECT_TRUE(env->hasData);
}

TEST(DecoderTest, RefusesBrokenEnvelopes) {
  // These cases are an empty body, whitespace only, a truncated object, HTML, a status of the
  // wrong JSON type, a top-level array, and trailing text after a complete object.
  for (std::string body :
       {std::string(""), std::string("  "), std::string(R"({"status":"success","data":{)"),
        std::string("<html>bad gateway</html>"), std::string(R"({"status":1})"),
        std::string(R"([1,2])"), std::string(R"({"status":"success"} x)")}) {
    SCOPED_TRACE(body);
    Decoder d;
    EXPECT_FALSE(d.envelope(body).has_value());
  }
}

// The escaped quote in a label value is decoded. An empty metric gives an empty label set. A
// histogram sample is kept in place with Value 0, and its timestamp 1700000002.5 becomes
// 1700000002500.
TEST(DecoderTest, VectorWithLabelsValuesAndHistograms) {
  auto got = decodeQuery(R"({"status":"success","data":{"resultType":"vector","result":[
      {"metric":{"__name__":"up","job":"a\"b"},"value":[1700000000.123,"1"]},
      {"metric":{},"value":[1700000001,"NaN"]},
      {"metric":{"le":"x"},"histogram":[1700000002.5,{"count":"3","sum":"1","buckets":[]}]}
    ]},"warnings":["ignored"]})");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->kind, ResultKind::Vector);
  ASSERT_EQ(got->vector.size(), 3u);
  EXPECT_EQ(got->vector[0].Metric, (LabelSet{{"__name__", "up"}, {"job", "a\"b"}}));
  EXPECT_EQ(got->vector[0].Value, 1);
  EXPECT_EQ(got->vector[0].Timestamp, 1700000000123);
  EXPECT_TRUE(std::isnan(got->vector[1].Value));
  EXPECT_EQ(got->vector[2].Value, 0);
  EXPECT_EQ(got->vector[2].Timestamp, 1700000002500);
}

TEST(DecoderTest, LabelSetsInAnyOrderWithRepeatsAsGoReadsThem) {
  // Go fills one map per sample: a repeated name keeps its last value, and a second "metric"
  // member adds to the first.
  auto got = decodeQuery(R"({"status":"success","data":{"resultType":"vector","result":[
      {"metric":{"job":"b","__name__":"x","job":"c","z":null},"metric":{"a":"1","z":"2"},
       "value":[1,"1"]}]}})");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->vector.size(), 1u);
  // "job" ends as "c", the later of its two values. "z" ends as "2", the value from the second
  // metric member.
  EXPECT_EQ(got->vector[0].Metric,
            (LabelSet{{"__name__", "x"}, {"a", "1"}, {"job", "c"}, {"z", "2"}}));
}

TEST(DecoderTest, MatrixKeepsFloatPointsInOrder) {
  // The two series show that float points keep their order and that histogram points are left out.
  // The second series has only histograms, so it yields an empty point list rather than an error.
  auto got = decodeQuery(R"({"status":"success","data":{"result":[
      {"metric":{"job":"a"},"values":[[10,"1"],[11.5,"+Inf"],[12,"-2"]],
       "histograms":[[13,{"count":"1"}]]},
      {"metric":{"job":"b"},"histograms":[[13,{"count":"1"}]]}
    ],"resultType":"matrix"}})");  // the result before its type is read too
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->kind, ResultKind::Matrix);
  ASSERT_EQ(got->matrix.size(), 2u);
  EXPECT_THAT(
      got->matrix[0].Points,
      ElementsAre(FieldsAre(10000, 1.0), FieldsAre(11500, std::numeric_limits<double>::infinity()),
                  FieldsAre(12000, -2.0)));
  EXPECT_THAT(got->matrix[1].Points, IsEmpty());
}

TEST(DecoderTest, PairsInEveryJSONFormReadTheSame) {
  // Spaces, escapes and empty lists are read; decodeQuery checks that both readings agree.
  auto got = decodeQuery(R"({"status":"success","data":{"resultType":"matrix","result":[
      {"metric":{"a":"1"},"values":[ [ 10 , "1\u002e5" ] ,[11.25,"2"]
      ]},
      {"metric":{"a":"2"},"values":[]},
      {"metric":{"a":"3"},"values":null},
      {"metric":{"a":"4"},"values":[[1.5e1,"-0"]]}]}})");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->matrix.size(), 4u);
  EXPECT_THAT(got->matrix[0].Points, ElementsAre(FieldsAre(10000, 1.5), FieldsAre(11250, 2.0)));
  EXPECT_THAT(got->matrix[1].Points, IsEmpty());
  EXPECT_THAT(got->matrix[2].Points, IsEmpty());
  EXPECT_THAT(got->matrix[3].Points, ElementsAre(FieldsAre(15000, -0.0)));
  auto vector = decodeQuery(R"({"status":"success","data":{"resultType":"vector","result":[
      {"metric":{},"value":[ 1 ,"\u0031"]},{"value":[2,"2"],"metric":{"b":"\u00e9"}},
      {"metric": { "a" : "x y" ,"b":"é",  "c":"" } ,"value":[3,"3"]},
      {"metric":{ },"value":[4,"4"]},{"metric":null,"value":[5,"5"]}]}})");
  ASSERT_THAT(vector, IsOk());
  ASSERT_EQ(vector->vector.size(), 5u);
  EXPECT_EQ(vector->vector[0].Value, 1);
  EXPECT_EQ(vector->vector[1].Metric, (LabelSet{{"b", "\xc3\xa9"}}));
  EXPECT_EQ(vector->vector[2].Metric, (LabelSet{{"a", "x y"}, {"b", "\xc3\xa9"}, {"c", ""}}));
  EXPECT_TRUE(vector->vector[3].Metric.empty());
  EXPECT_TRUE(vector->vector[4].Metric.empty());
}

// The straight reading of the plain form must never accept what the general reader refuses,
// nor read anything differently: small random edits of plain answers, read both ways.
TEST(DecoderTest, EditedAnswersReadTheSameBothWays) {
  // The fixed seed 5 makes the edits repeat. Rounds alternate between a vector answer and a matrix
  // answer. Each round makes one or two edits: it deletes a byte, inserts a piece, or replaces a
  // byte with a piece. The pieces include JSON punctuation, a control byte, a byte that is never
  // valid UTF-8, and a two-byte character.
  const std::string answers[] = {
      R"({"status":"success","data":{"resultType":"vector","result":[)"
      R"({"metric":{"__name__":"up","job":"sip"},"value":[1700000000.123,"1"]},)"
      R"({"metric":{},"value":[1700000001,"-2.5e-3"]}]},"warnings":["w"]})",
      R"({"status":"success","data":{"resultType":"matrix","result":[)"
      R"({"metric":{"a":"1"},"values":[[10,"1"],[11.5,"NaN"]]},{"metric":{"b":""},"values":[]}]}})",
  };
  const std::string_view pieces[] = {"\"", "{", "}", "[", "]",    ",",    ":",    " ",        "\\",
                                     "1",  ".", "-", "e", "null", "\x01", "\xff", "\xc3\xa9", "x"};
  std::mt19937 rng(5);
  int accepted = 0;
  for (int n = 0; n < 4000; ++n) {
    std::string body = answers[n % 2];
    for (int edits = 1 + static_cast<int>(rng() % 2); edits > 0; --edits) {
      // The body cannot be empty at this point, because at most two bytes are removed from an
      // answer of well over a hundred. The modulo therefore never divides by zero.
      const std::size_t at = rng() % body.size();
      const std::string_view piece = pieces[rng() % std::size(pieces)];
      switch (rng() % 3) {
        case 0:
          body.erase(at, 1);
          break;
        case 1:
          body.insert(at, piece);
          break;
        default:
          body.replace(at, 1, piece);
      }
    }
    SCOPED_TRACE(body);
    if (decodeQuery(body)) ++accepted;
  }
  // Some edits keep the answer valid (a space, a digit); most do not.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 3000);
}

TEST(DecoderTest, QueryDataFailures) {
  struct Case {
    std::string data;
    std::string want;
  };
  // Each data text is wrapped in a success envelope, and the whole error text must match. "string"
  // is refused like any unknown type. Null data reports an empty type name. Timestamps that are
  // not numbers and label values that are not strings are each named by their JSON kind in the
  // message.
  const Case cases[] = {
      {R"({"resultType":"string","result":[1,"x"]})", R"(unexpected value type "string")"},
      {R"({"resultType":"bogus","result":[]})", R"(unexpected value type "bogus")"},
      {"null", R"(unexpected value type "")"},
      {R"({"resultType":"vector","result":[{"metric":{},"value":[1,1]}]})",
       "sample value must be a quoted string"},
      {R"({"resultType":"vector","result":[{"metric":{},"value":[1,"x"]}]})",
       R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
      {R"({"resultType":"vector","result":[{"metric":{},"value":["1","1"]}]})",
       "cannot decode string as a timestamp"},
      {R"({"resultType":"vector","result":[{"metric":{"a":1},"value":[1,"1"]}]})",
       "cannot decode number as a label value"},
      {R"({"resultType":"vector","result":[{"metric":{},"value":[1]}]})",
       "sample pair has 1 members, want 2"},
      {R"({"resultType":"vector","result":[{"metric":{},"value":[1,"1",2]}]})",
       "sample pair has 3 members, want 2"},
      {R"({"resultType":"vector","result":[{"metric":{},"value":"1"}]})",
       "cannot decode string as a sample pair"},
      {R"({"resultType":"vector","result":[{"metric":{},"value":[null,"1"]}]})",
       "cannot decode null as a timestamp"},
      {R"({"resultType":"vector","result":[{"metric":{},"value":[1x,"1"]}]})",
       R"(invalid timestamp "1x")"},
      {R"({"resultType":"vector","result":[{"metric":[],"value":[1,"1"]}]})",
       "cannot decode array as a label set"},
      {R"({"resultType":"matrix","result":[{"metric":{},"values":[[1,"1"],[2,null]]}]})",
       "sample value must be a quoted string"},
      {R"({"resultType":"matrix","result":{}})", "cannot decode object as a matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_THAT(decodeQuery(R"({"status":"success","data":)" + c.data + "}"), HasError(c.want));
  }
  // With no data member at all, the query fails with Go's end-of-input message instead of
  // returning an empty result.
  EXPECT_THAT(decodeQuery(R"({"status":"success"})"), HasError("unexpected end of JSON input"));
  // Around the data: the envelope's own faults come first, and a repeated data member counts
  // once, the last one.
  EXPECT_THAT(decodeQuery(R"({"status":"success","data":{"resultType":"vector","result":[]}} x)"),
              HasError(testing::_));
  // The status fault is reported even though a valid data member comes first.
  EXPECT_THAT(decodeQuery(R"({"data":{"resultType":"vector","result":[]},"status":7})"),
              HasError("cannot decode number as the status"));
  // The first data member holds an unreadable value. It is skipped because only the last data
  // member is decoded. An envelope without a status member is still read.
  auto last = decodeQuery(R"({"data":{"resultType":"vector","result":[{"value":[1,"x"]}]},)"
                          R"("data":{"resultType":"vector","result":[{"value":[1,"2"]}]}})");
  ASSERT_THAT(last, IsOk());
  ASSERT_EQ(last->vector.size(), 1u);
  EXPECT_EQ(last->vector[0].Value, 2);
  // A matrix answer with no result member decodes to an empty Matrix.
  auto empty = decodeQuery(R"({"status":"success","data":{"resultType":"matrix"}})");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->kind, ResultKind::Matrix);
}

TEST(DecoderTest, ScalarDecodesSoTheCallerCanNameIt) {
  // A scalar decodes without error and keeps its kind. goTypeName then gives the Go type name,
  // which the caller can put in its own message.
  auto got = decodeQuery(R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->kind, ResultKind::Scalar);
  EXPECT_EQ(goTypeName(got->kind), "*model.Scalar");
}

TEST(DecoderTest, ListsAndMetadata) {
  // Each body gets a fresh Decoder, since a Decoder reads one answer. A null inside a label value
  // list becomes "".
  Decoder d;
  std::string body = R"({"status":"success","data":["a","b\u00e9",null]})";
  auto env = d.envelope(body);
  ASSERT_THAT(env, IsOk());
  EXPECT_THAT(d.labelValues(body, *env), IsOkAnd(ElementsAre("a", "b\xc3\xa9", "")));

  Decoder d2;
  body = R"({"status":"success","data":[{"__name__":"up","job":"x"},{}]})";
  env = d2.envelope(body);
  ASSERT_THAT(env, IsOk());
  EXPECT_THAT(d2.series(body, *env),
              IsOkAnd(ElementsAre(LabelSet{{"__name__", "up"}, {"job", "x"}}, LabelSet{})));

  Decoder d3;
  body = R"({"status":"success","data":{"up":[{"type":"gauge","help":"Up.","unit":""}],
              "x_total":[{"type":"counter","help":"A","unit":"s"},{"type":"counter","help":"B"}]}})";
  env = d3.envelope(body);
  ASSERT_THAT(env, IsOk());
  auto meta = d3.metadata(body, *env);
  ASSERT_THAT(meta, IsOk());
  ASSERT_EQ(meta->size(), 2u);
  EXPECT_THAT(meta->at("up"), ElementsAre(FieldsAre("gauge", "Up.", "")));
  EXPECT_THAT(meta->at("x_total"),
              ElementsAre(FieldsAre("counter", "A", "s"), FieldsAre("counter", "B", "")));

  Decoder d4;
  // Null data gives an empty result from all three list readers instead of an error.
  body = R"({"status":"success","data":null})";
  env = d4.envelope(body);
  ASSERT_THAT(env, IsOk());
  EXPECT_THAT(d4.labelValues(body, *env), IsOkAnd(IsEmpty()));
  EXPECT_THAT(d4.series(body, *env), IsOkAnd(IsEmpty()));
  EXPECT_THAT(d4.metadata(body, *env), IsOkAnd(IsEmpty()));

  Decoder d5;
  // A number in a label value list is refused with the same message used for label sets.
  body = R"({"status":"success","data":[1]})";
  env = d5.envelope(body);
  ASSERT_THAT(env, IsOk());
  EXPECT_THAT(d5.labelValues(body, *env), HasError("cannot decode number as a label value"));
}

}  // namespace
}  // namespace tapwire::promclient
