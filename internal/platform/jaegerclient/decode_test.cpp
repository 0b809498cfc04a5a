/*
 * Tests for the decoders, run against the store's answer shape. tagValueText is checked against
 * Go's %v text of decoded JSON. decodeTraces is checked for field mapping, null and missing
 * members, repeated keys, members of the wrong type with errors that name their path, members it
 * ignores, and text that is not JSON. forEachTrace is checked by comparing the dump text of each
 * trace it hands over with the dump of decodeTraces' result for the same body. decodeServices is
 * checked for order and element types. Most tests are tables whose loop uses SCOPED_TRACE, so a
 * failure names its input.
 */
#include "internal/platform/jaegerclient/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/jaegerclient/decode_testing.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::jaegerclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::HasError;
using testutil::IsOkAnd;

using std::chrono::microseconds;

// Both key and value are compared as exact text, since the decoder turns every tag value and log
// field into text.
MATCHER_P2(TagIs, key, value, "") { return arg.Key == key && arg.Value == value; }

TEST(TagValueTextTest, PrintsValuesAsGoPrintsDecodedJSON) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // Numbers switch to exponent form once the decimal exponent reaches 6 or drops below -4. So
  // 999999 stays plain and 1000000 prints 1e+06, and 0.0001 stays plain while 0.00001 prints
  // 1e-05. Integers go through float64 too, so 18446744073709551615 rounds to
  // 1.8446744073709552e+19.
  const Case cases[] = {
      {R"("sip:100@pbx")", "sip:100@pbx"},
      {R"("")", ""},
      {"200", "200"},
      {"4.1", "4.1"},
      {"1234567", "1.234567e+06"},
      {"5551234", "5.551234e+06"},
      {"-5551234", "-5.551234e+06"},
      {"999999", "999999"},
      {"999999.5", "999999.5"},
      {"1000000", "1e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1.5e21", "1.5e+21"},
      {"1e100", "1e+100"},
      {"0", "0"},
      {"-0.5", "-0.5"},
      {"9007199254740993", "9.007199254740992e+15"},  // beyond 2^53: float64 precision
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {R"(["a",1,true])", "[a 1 true]"},
      {"[]", "[]"},
      {R"({"b":"x","a":1})", "map[a:1 b:x]"},
      {"{}", "map[]"},
      {R"({"a":1,"a":2})", "map[a:2]"},
      {R"([[1,{"k":null}],{"z":[2.5]}])", "[[1 map[k:<nil>]] map[z:[2.5]]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(tagValueText(c.json), IsOkAnd(std::string(c.want)));
  }
}

TEST(DecodeTracesTest, ConvertsSpansInStoreOrder) {
  // Processes come after the spans, as in the store's answers.
  std::string body = R"({"data":[{"traceID":"t1","spans":[
    {"traceID":"t1","spanID":"b","operationName":"sip.response","processID":"p2",
     "references":[{"refType":"FOLLOWS_FROM","traceID":"t1","spanID":"x"},
                   {"refType":"CHILD_OF","traceID":"t1","spanID":"y"},
                   {"refType":"CHILD_OF","traceID":"t1","spanID":"z"}],
     "startTime":1704067200000001,"duration":1500,"flags":1,"warnings":null,
     "tags":[{"key":"sip.status","type":"int64","value":200},
             {"key":"ok","type":"bool","value":true},
             {"key":"none","value":null}],
     "logs":[{"timestamp":1704067200000002,"fields":[{"key":"event","type":"string","value":"ack"}]},
             {"timestamp":5}]},
    {"traceID":"t1","spanID":"a","operationName":"voip.call","processID":"p9",
     "references":[{"refType":"FOLLOWS_FROM","spanID":"x"},{"refType":"child_of","spanID":"q"}],
     "startTime":-3,"duration":0}
  ],"processes":{"p1":{"serviceName":"tapwire-rtp","tags":[]},
                 "p2":{"serviceName":"tapwire-sip","tags":[{"key":"ip","type":"string","value":"10.0.0.1"}]}},
  "warnings":null}],"total":0,"limit":0,"offset":0,"errors":null})";
  // decodeTraces takes its body by value, so passing the named string hands it a copy and leaves
  // body itself unchanged.
  auto got = decodeTraces(body);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_EQ(got->size(), 1u);
  const Trace& t = got->front();
  EXPECT_EQ(t.TraceID, "t1");
  ASSERT_EQ(t.Spans.size(), 2u);

  const RawSpan& b = t.Spans[0];
  EXPECT_EQ(b.SpanID, "b");
  EXPECT_EQ(b.TraceID, "t1");
  // The parent comes from the first CHILD_OF reference. FOLLOWS_FROM x is skipped, y is taken, and
  // the later CHILD_OF z does not replace it.
  EXPECT_EQ(b.ParentSpanID, "y");
  EXPECT_EQ(b.OperationName, "sip.response");
  // processID p2 is resolved through "processes", which appears after the spans in the text. The
  // service lookup can therefore only happen once the whole trace has been read.
  EXPECT_EQ(b.Tapwire, "tapwire-sip");
  EXPECT_EQ(b.StartTime, Instant(microseconds(1704067200000001)));
  // Durations are microseconds in the answer: 1500 µs becomes 1,500,000 ns.
  EXPECT_EQ(b.Duration, std::chrono::nanoseconds(1'500'000));
  EXPECT_THAT(b.Tags,
              ElementsAre(TagIs("sip.status", "200"), TagIs("ok", "true"), TagIs("none", "<nil>")));
  ASSERT_EQ(b.Logs.size(), 2u);
  EXPECT_EQ(b.Logs[0].Timestamp, Instant(microseconds(1704067200000002)));
  EXPECT_THAT(b.Logs[0].Fields, ElementsAre(TagIs("event", "ack")));
  // A log with no "fields" member still gives a record, with an empty field list.
  EXPECT_EQ(b.Logs[1].Timestamp, Instant(microseconds(5)));
  EXPECT_THAT(b.Logs[1].Fields, IsEmpty());

  // Only an exact "CHILD_OF" names a parent; an unknown process leaves the service empty.
  const RawSpan& a = t.Spans[1];
  // Neither FOLLOWS_FROM nor the lowercase "child_of" names a parent. p9 has no entry in
  // processes, so Tapwire stays empty.
  EXPECT_EQ(a.ParentSpanID, "");
  EXPECT_EQ(a.Tapwire, "");
  // A negative start time is kept as given; nothing clamps it.
  EXPECT_EQ(a.StartTime, Instant(microseconds(-3)));
  EXPECT_EQ(a.Duration, std::chrono::nanoseconds(0));
}

TEST(DecodeTracesTest, NullAndMissingMembersReadAsEmpty) {
  struct Case {
    std::string_view body;
    std::size_t traces;
  };
  // A top-level null reads like an empty object. A null element inside "data" still counts as a
  // trace, which is why the last case gives 2.
  const Case cases[] = {
      {R"({"data":null})", 0},
      {R"({})", 0},
      {R"(null)", 0},
      {R"({"data":[]})", 0},
      {R"({"data":[null,{"traceID":null,"spans":null,"processes":null}]})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodeTraces(std::string(c.body));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->size(), c.traces);
  }

  // Null elements are zero records, as Go's decoder leaves them; a null tag still counts.
  auto got = decodeTraces(R"({"data":[{"spans":[null,{"spanID":null,"tags":[null],
    "references":[null,{"refType":"CHILD_OF","spanID":null}],"logs":[null]}]}]})");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  const auto& spans = got->front().Spans;
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].SpanID, "");
  EXPECT_THAT(spans[1].Tags, ElementsAre(TagIs("", "<nil>")));
  EXPECT_EQ(spans[1].ParentSpanID, "");
  ASSERT_EQ(spans[1].Logs.size(), 1u);
  // A null log gives a default Instant, the epoch, as its timestamp.
  EXPECT_EQ(spans[1].Logs[0].Timestamp, Instant{});
}

TEST(DecodeTracesTest, RepeatedMembersKeepTheLastValue) {
  // Later duplicates replace earlier ones wholesale: spanID s2 wins, process p gets "new", and the
  // empty second "tags" list wipes the first.
  auto got = decodeTraces(R"({"data":[{"traceID":"t","spans":[
    {"spanID":"s1","spanID":"s2","processID":"p","tags":[{"key":"a","value":1}],"tags":[]}],
    "processes":{"p":{"serviceName":"old"},"p":{"serviceName":"new"}}}]})");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  const RawSpan& s = got->front().Spans.front();
  EXPECT_EQ(s.SpanID, "s2");
  EXPECT_EQ(s.Tapwire, "new");
  EXPECT_THAT(s.Tags, IsEmpty());
}

// Trace by trace, each trace overwrites the one before: nothing of a fuller earlier trace may
// show through in a sparser later one.
TEST(ForEachTraceTest, SeesWhatDecodingTheWholeAnswerGives) {
  // The first trace is full and the later ones are sparse: missing tags, null lists, a null id, a
  // null trace. Any field that reused storage fails to reset would therefore show up in the dumps.
  const std::string body = R"({"data":[
    {"traceID":"t1","spans":[
      {"traceID":"t1","spanID":"a","operationName":"voip.call","processID":"p1",
       "startTime":10,"duration":5,
       "tags":[{"key":"k1","value":"v1"},{"key":"k2","value":2},{"key":"k3","value":null}],
       "logs":[{"timestamp":11,"fields":[{"key":"e","value":"x"},{"key":"f","value":1}]},
               {"timestamp":12,"fields":[{"key":"g","value":true}]}]},
      {"traceID":"t1","spanID":"b","operationName":"sip.request","processID":"p2",
       "references":[{"refType":"CHILD_OF","spanID":"a"}],"startTime":11,"duration":1,
       "tags":[{"key":"sip.method","value":"INVITE"}],"logs":[{"timestamp":13}]},
      {"spanID":"c","references":[{"refType":"CHILD_OF","spanID":"a"}]}],
     "processes":{"p1":{"serviceName":"tapwire-sip"},"p2":{"serviceName":"tapwire-rtp"}}},
    {"traceID":"t2","spans":[
      {"spanID":"d","tags":[{"key":"only","value":"one"}],"logs":[]},
      {"spanID":"e","tags":null,"logs":null,"references":[]}]},
    {"traceID":null,"spans":[null]},
    null,
    {"traceID":"t5","spans":[{"spanID":"f","operationName":"voip.call","tags":[],
       "logs":[{"fields":null}],"startTime":20}]}
  ]})";
  auto whole = decodeTraces(body);
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  std::vector<std::string> seen;
  // Each trace is dumped inside the callback, because the storage it refers to is reused for the
  // next trace.
  ASSERT_TRUE(forEachTrace(body, [&](const Trace& t) { seen.push_back(dump(t)); }).has_value());
  ASSERT_EQ(seen.size(), whole->size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], dump((*whole)[i])) << i;

  // A failure stops the reading where it happens and names the place.
  std::size_t handed = 0;
  // The first trace is handed over before the second fails on a string startTime. The third is
  // never reached, so handed ends at 1.
  EXPECT_THAT(forEachTrace(R"({"data":[{"spans":[]},{"spans":[{"startTime":"x"}]},{}]})",
                           [&](const Trace&) { ++handed; }),
              HasError("decoding data[1].spans[0].startTime: cannot decode string as int64"));
  EXPECT_EQ(handed, 1u);
  handed = 0;
  // Here the malformed text lies inside the second trace, and the first has already been handed
  // over. A caller that drops the whole answer on error must undo it.
  EXPECT_THAT(
      forEachTrace(R"({"data":[{"spans":[]},{"spans":[1,]}]})", [&](const Trace&) { ++handed; }),
      HasError(StartsWith("invalid JSON: ")));
  EXPECT_EQ(handed, 1u);

  // Answers laid out in other ways read as when read whole: the list after other members,
  // long strings holding brackets and quotes, a name spelt with an escape, a list given
  // twice (the last one counts), items that are no trace objects.
  const std::string filler(150, 'x');
  for (
      const std::string& other : {
          R"({"total":1,"errors":[{"msg":"]}{["}],"data":[{"traceID":"a\"}]","spans":[{"spanID":")" +
              filler + R"(\\"}]}],"limit":0})",
          std::string(R"({"data":[{"traceID":"a"}],"d\u0061ta":[{"traceID":"b"},null]})"),
          std::string(R"({"data":[{"traceID":"a"}],"data":[{"traceID":"b"}]})"),
          std::string(R"({"data":[null,{"traceID":"a"},{},null]})"),
          std::string(R"({"data":[{"traceID":"a"},null],"data":null})"),
      }) {
    SCOPED_TRACE(other);
    auto read = decodeTraces(other);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    std::vector<std::string> got;
    ASSERT_TRUE(forEachTrace(other, [&](const Trace& t) { got.push_back(dump(t)); }).has_value());
    std::vector<std::string> want;
    for (const Trace& t : *read) want.push_back(dump(t));
    EXPECT_EQ(got, want);
  }

  // Answers of the wrong shape fail as when read whole; text that is not JSON fails as such.
  for (std::string_view bad : {R"([1])", R"("x")", R"({"data":{}})", R"({"data":"t"})",
                               R"({"data":[{},1]})", R"({"data":[{}],"data":{}})"}) {
    SCOPED_TRACE(bad);
    auto read = decodeTraces(std::string(bad));
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(forEachTrace(std::string(bad), [](const Trace&) {}), HasError(read.error().text));
  }
  // Nothing handed over is ever taken from text that is not JSON, whatever follows a trace.
  for (std::string_view bad : {"<html>", R"({"data":[{"spans":[}]})", R"({"data":[]} x)", "",
                               R"({"data":[{"spans":[]}.5]})", R"({"data":[{"spans":[]}e5]})",
                               R"({"data":[{"spans":[]}]}x)", R"({"data":[{"spans":[]}{}]})",
                               // A trace of the wrong shape before one that is not JSON.
                               R"({"data":[{"processes":"p1"},{"spans":[1 2]}]})"}) {
    SCOPED_TRACE(bad);
    std::size_t taken = 0;
    EXPECT_THAT(forEachTrace(std::string(bad), [&](const Trace&) { ++taken; }),
                HasError(StartsWith("invalid JSON: ")));
    EXPECT_EQ(taken, 0u);
  }
}

TEST(DecodeTracesTest, MemberOfWrongTypeFailsTheWholeAnswer) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // Integers must be written as integers. 1e3 fails even though its value is whole, and the
  // message prints that value as 1000. 9223372036854775808 is one past the int64 maximum. A string
  // gives only its JSON type in the message.
  const Case cases[] = {
      {R"({"data":[{"spans":[{"startTime":1.5}]}]})",
       "decoding data[0].spans[0].startTime: cannot decode number 1.5 as int64"},
      {R"({"data":[{"spans":[{"startTime":"1704067200000000"}]}]})",
       "decoding data[0].spans[0].startTime: cannot decode string as int64"},
      {R"({"data":[{"spans":[{"duration":1e3}]}]})",
       "decoding data[0].spans[0].duration: cannot decode number 1000 as int64"},
      {R"({"data":[{"spans":[{"duration":9223372036854775808}]}]})",
       "decoding data[0].spans[0].duration: cannot decode number 9223372036854775808 as int64"},
      {R"({"data":[{},{"spans":[{},{"spanID":7}]}]})",
       "decoding data[1].spans[1].spanID: cannot decode number as string"},
      {R"({"data":[{"traceID":["t"]}]})",
       "decoding data[0].traceID: cannot decode array as string"},
      {R"({"data":[{"spans":{}}]})", "decoding data[0].spans: cannot decode object as array"},
      {R"({"data":[{"spans":[{"tags":[{"key":1,"value":"x"}]}]}]})",
       "decoding data[0].spans[0].tags[0].key: cannot decode number as string"},
      {R"({"data":[{"spans":[{"tags":[{"key":"k","type":false}]}]}]})",
       "decoding data[0].spans[0].tags[0].type: cannot decode bool as string"},
      {R"({"data":[{"spans":[{"tags":["k"]}]}]})",
       "decoding data[0].spans[0].tags[0]: cannot decode string as object"},
      {R"({"data":[{"spans":[{"logs":[{"timestamp":-1.25}]}]}]})",
       "decoding data[0].spans[0].logs[0].timestamp: cannot decode number -1.25 as int64"},
      {R"({"data":[{"spans":[{"logs":[{"fields":[{"key":true}]}]}]}]})",
       "decoding data[0].spans[0].logs[0].fields[0].key: cannot decode bool as string"},
      // A reference after the parent is found is still read.
      {R"({"data":[{"spans":[{"references":[{"refType":"CHILD_OF","spanID":"a"},{"refType":3}]}]}]})",
       "decoding data[0].spans[0].references[1].refType: cannot decode number as string"},
      {R"({"data":[{"spans":[{"processID":{}}]}]})",
       "decoding data[0].spans[0].processID: cannot decode object as string"},
      {R"({"data":[{"processes":{"p1":{"serviceName":1}}}]})",
       "decoding data[0].processes.p1.serviceName: cannot decode number as string"},
      {R"({"data":[{"processes":{"p1":{"tags":[{"key":"k","type":[]}]}}}]})",
       "decoding data[0].processes.p1.tags[0].type: cannot decode array as string"},
      {R"({"data":[{"processes":[]}]})",
       "decoding data[0].processes: cannot decode array as object"},
      {R"({"data":[{"processes":{"p1":"svc"}}]})",
       "decoding data[0].processes.p1: cannot decode string as object"},
      {R"({"data":["t"]})", "decoding data[0]: cannot decode string as object"},
      {R"({"data":{}})", "decoding data: cannot decode object as array"},
      {R"([])", "decoding the answer: cannot decode array as object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Every message starts with "decoding" followed by the path. A non-object answer is named "the
    // answer" rather than given a path.
    EXPECT_THAT(decodeTraces(std::string(c.body)), HasError(std::string(c.want)));
  }
}

TEST(DecodeTracesTest, IgnoresMembersItDoesNotRead) {
  // Members the client does not read may hold any JSON type without failing, even where the store
  // would send a number or a list.
  auto got = decodeTraces(R"({"data":[{"traceID":"t","warnings":7,"spans":[
    {"spanID":"s","flags":"x","warnings":{},"references":[{"refType":"CHILD_OF","spanID":"p","traceID":1}]}]}],
    "total":"many","limit":null,"offset":[],"errors":{"x":1}})");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->front().Spans.front().ParentSpanID, "p");
}

TEST(DecodeTracesTest, RefusesTextThatIsNotJSON) {
  // An empty body, HTML, a cut-off answer and trailing text after a valid answer all fail with the
  // "invalid JSON: " prefix.
  for (std::string_view body : {"", "<html>oops</html>", R"({"data":[)", R"({"data":[]} x)"}) {
    SCOPED_TRACE(body);
    EXPECT_THAT(decodeTraces(std::string(body)), HasError(StartsWith("invalid JSON: ")));
  }
}

TEST(DecodeServicesTest, KeepsOrderAndChecksTypes) {
  // decodeServices takes its body by reference and may grow it, so each answer is a named string
  // rather than a temporary.
  std::string ok = R"({"data":["jaeger-query","tapwire-sip",null,"jaeger"],"total":4})";
  // A null entry becomes an empty name in place, keeping the entries' positions and count.
  EXPECT_THAT(decodeServices(ok),
              IsOkAnd(ElementsAre("jaeger-query", "tapwire-sip", "", "jaeger")));
  std::string none = R"({"data":null})";
  EXPECT_THAT(decodeServices(none), IsOkAnd(IsEmpty()));
  std::string bad = R"({"data":["a",1]})";
  EXPECT_THAT(decodeServices(bad), HasError("decoding data[1]: cannot decode number as string"));
}

}  // namespace
}  // namespace tapwire::jaegerclient
