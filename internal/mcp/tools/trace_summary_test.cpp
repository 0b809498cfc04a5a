/*
 * Tests the trace summary code with gtest tables. Each test builds spans through the span and rtp
 * helpers or fills TraceSummary members by hand, calls one function (traceToSummary,
 * parseTagFloat, numberMatches, passesFilters, sortSummaries or perTapwireLimit) and compares
 * members, or the JSON from record::encode when omitted members matter. The TZ setting runs during
 * static initialisation, before any test body, so every time text is compared in UTC. Table cases
 * run under SCOPED_TRACE, so a failure names its case.
 */
#include "internal/mcp/tools/trace_summary.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include "internal/mcp/tools/trace_search.hpp"
#include "lib/record/record.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::tools {
namespace {

using jaegerclient::RawSpan;
using jaegerclient::Tag;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using ::testing::ElementsAreArray;
using testutil::IsOk;

// Time texts are written in the local zone; the expectations here are in UTC.
const bool kUtc = [] {
  // Overwrite flag 1 replaces any TZ the environment already had, and tzset makes later local-time
  // conversions read it; the returned bool exists only so the initialiser runs.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2024-05-01T12:00:00Z
constexpr Instant kNoon{std::chrono::seconds(1714564800)};

// A parentless span (empty parent) is a root candidate for rootSpan, and a negative dur keeps it
// out. Every other field defaults so that a case spells out only what it varies; the string and
// vector arguments are moved into the span.
RawSpan span(std::string id, std::string parent, std::string op, nanoseconds dur,
             std::vector<Tag> tags = {}, std::string tapwire = "tapwire-sip",
             Instant start = kNoon) {
  RawSpan s;
  s.TraceID = "t1";
  s.SpanID = std::move(id);
  s.ParentSpanID = std::move(parent);
  s.OperationName = std::move(op);
  s.Tapwire = std::move(tapwire);
  s.StartTime = start;
  s.Duration = dur;
  s.Tags = std::move(tags);
  return s;
}

// Parent "a" keeps these spans from ever being the root, so they feed only minMOS and
// maxSilenceRatio; their duration plays no part there.
RawSpan rtp(std::vector<Tag> tags) {
  return span("r", "a", "voip.rtp.stream", nanoseconds(1000), std::move(tags));
}

TEST(TraceToSummaryTest, RootAndCallSpans) {
  using namespace std::chrono_literals;
  const std::vector<Tag> callTags = {
      {"voip.call_id", "abc@host"},    {"operation_id", "t1"},
      {"voip.call.state", "answered"}, {"voip.caller.number", "100"},
      {"voip.callee.number", "200"},   {"voip.sip.final_response", "200"},
      {"voip.call.state", "completed"}};  // the later value wins

  {
    // "root" (1.5s) and "other" (1s) both lack a parent, so the longer one is the root. The tags
    // still come from the voip.call span, hence caller "100", not the root's "999". DurationS:
    // 1'500'000'000 ns gives 1 + 500'000'000 / 1e9 = 1.5.
    SCOPED_TRACE("a voip.call span below the root");
    const std::vector<RawSpan> spans = {
        span("call", "root", "voip.call", 1s, callTags),
        span("root", "", "sip.dialog", 1500ms, {{"voip.caller.number", "999"}}, "tapwire-edge",
             kNoon + 250ms),
        span("other", "", "keepalive", 1s, {}, "tapwire-x"),
    };
    const TraceSummary s = traceToSummary("t1", spans);
    EXPECT_EQ(s.TraceID, "t1");
    EXPECT_EQ(s.Tapwire, "tapwire-edge");
    EXPECT_EQ(s.Operation, "sip.dialog");
    EXPECT_EQ(s.StartTime, "2024-05-01T12:00:00Z");
    EXPECT_EQ(s.TraceStart, kNoon);  // the earliest span, which is not the root
    EXPECT_EQ(s.Duration, "1.5s");
    EXPECT_EQ(s.DurationS, 1.5);
    EXPECT_EQ(s.SpanCount, 3);
    EXPECT_EQ(s.SIPCallID, "abc@host");
    EXPECT_EQ(s.OperationID, "t1");
    EXPECT_EQ(s.CallState, "completed");
    EXPECT_EQ(s.CallerNumber, "100");
    EXPECT_EQ(s.CalleeNumber, "200");
    EXPECT_EQ(s.FinalResponse, "200");
  }
  {
    // "a" and "b" both last 90s and the ">=" in rootSpan lets "b" win; "c" is skipped for its -1s.
    // 90s prints as "1m30s".
    SCOPED_TRACE("equal roots: the later one; a negative duration never qualifies");
    const std::vector<RawSpan> spans = {
        span("a", "", "first", 90s, {{"voip.caller.number", "1"}}),
        span("b", "", "second", 90s, {{"voip.caller.number", "2"}}),
        span("c", "", "broken", -1s),
    };
    const TraceSummary s = traceToSummary("t2", spans);
    EXPECT_EQ(s.Operation, "second");
    EXPECT_EQ(s.Duration, "1m30s");
    EXPECT_EQ(s.DurationS, 90);
    EXPECT_EQ(s.CallerNumber, "2");  // no voip.call span: the root's tags
  }
  {
    // With no root, Tapwire and Operation stay empty and the duration is zero, yet the voip.call
    // span is still found by name and supplies caller "100". A DurationS of 0 is dropped by
    // omitEmpty.
    SCOPED_TRACE("every span has a parent");
    const std::vector<RawSpan> spans = {
        span("x", "missing", "sip.request", 250us),
        span("call", "missing", "voip.call", 1s, callTags),
    };
    const TraceSummary s = traceToSummary("t3", spans);
    EXPECT_EQ(s.Tapwire, "");
    EXPECT_EQ(s.Operation, "");
    EXPECT_EQ(s.StartTime, "0001-01-01T00:00:00Z");
    EXPECT_EQ(s.TraceStart, kNoon);
    EXPECT_EQ(s.Duration, "0s");
    EXPECT_EQ(s.DurationS, 0);
    EXPECT_EQ(s.CallerNumber, "100");
    auto json = record::encode(s);
    ASSERT_THAT(json, IsOk());
    EXPECT_FALSE(json->contains("duration_s"));
  }
  {
    // 250'000 ns gives 0 whole seconds plus 250'000 / 1e9 = 0.00025.
    SCOPED_TRACE("250µs root");
    const TraceSummary s = traceToSummary("t4", {span("a", "", "op", 250us)});
    EXPECT_EQ(s.Duration, "250µs");
    EXPECT_EQ(s.DurationS, 0.00025);
  }
  {
    // The start loop never runs, so TraceStart keeps kZeroInstant.
    SCOPED_TRACE("no spans");
    const TraceSummary s = traceToSummary("t5", {});
    EXPECT_EQ(s.SpanCount, 0);
    EXPECT_EQ(s.TraceStart, kZeroInstant);
    EXPECT_EQ(s.StartTime, "0001-01-01T00:00:00Z");
  }
}

// The members that answer "where did this call run, how did it end, what did the alert see":
// set only from the tags that carry them.
TEST(TraceToSummaryTest, SensorTrunkCauseAndAlert) {
  using namespace std::chrono_literals;
  // A SIP request span with the given method and "sip.to" address, parented to the call span "c".
  auto invite = [](std::string method, std::string to) {
    return span("i", "c", "voip.call.sip.request", 1ms, {{"sip.method", method}, {"sip.to", to}});
  };
  struct Case {
    std::string name;
    std::vector<RawSpan> spans;
    std::map<std::string, std::string> want;  // member: value; the rest absent
  };
  // First case: the BYE is skipped, the first INVITE sets the trunk to the host cut at ";", and
  // the second INVITE is ignored; "sensor.id" overrides the earlier "sensor.ip". "gw" has no "@",
  // so the trunk stays empty and is omitted. "voip.fraud.window_s" has no member. Fraud tags on a
  // non-alert span are never read.
  const Case cases[] = {
      {"call with sensor id, trunk and cause",
       {span("c", "", "voip.call", 1s,
             {{"sensor.ip", "10.0.0.1"},
              {"sensor.id", "sensor-07"},
              {"voip.sip.termination_cause", "normal_clearing"}}),
        invite("BYE", "<sip:100@pbx.example>"),
        invite("INVITE", "<sip:4420794600@carrier.example:5060;transport=udp>"),
        invite("INVITE", "<sip:1@other.example>")},
       {{"sensor", "sensor-07"},
        {"trunk", "carrier.example:5060"},
        {"termination_cause", "normal_clearing"}}},
      {"sensor address when no id",
       {span("c", "", "voip.call", 1s, {{"sensor.ip", "10.0.0.1"}})},
       {{"sensor", "10.0.0.1"}}},
      {"an INVITE without an address",
       {span("c", "", "voip.call", 1s), invite("INVITE", "gw")},
       {}},
      {"fraud alert",
       {span("f", "", "voip.fraud.alert", 1us,
             {{"voip.fraud.rule", "rapid_call_count"},
              {"voip.fraud.key", "5511987654321"},
              {"voip.fraud.value", "42"},
              {"voip.fraud.threshold", "30"},
              {"voip.fraud.window_s", "60"}})},
       {{"fraud_rule", "rapid_call_count"},
        {"fraud_key", "5511987654321"},
        {"fraud_value", "42"},
        {"fraud_threshold", "30"}}},
      {"fraud tags outside an alert",
       {span("c", "", "voip.call", 1s, {{"voip.fraud.rule", "x"}})},
       {}},
  };
  // Absence is checked in the JSON because omitEmpty drops each of these members when empty.
  const std::string members[] = {"sensor",    "trunk",       "termination_cause", "fraud_rule",
                                 "fraud_key", "fraud_value", "fraud_threshold"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = record::encode(traceToSummary("t", c.spans));
    ASSERT_THAT(json, IsOk());
    for (const std::string& m : members) {
      SCOPED_TRACE(m);
      if (auto it = c.want.find(m); it != c.want.end()) {
        EXPECT_EQ(json->value(m, ""), it->second);
      } else {
        EXPECT_FALSE(json->contains(m));
      }
    }
  }
}

TEST(ParseTagFloatTest, FiniteDecimalAndExponentOnly) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  // For out-of-range texts, decimalMagnitude picks the result: "1e-999" gives 0 - 999 < 0, so 0.0;
  // "1e999" and "-1e999" give 999 and "2e308" gives 308, so nullopt. "0x10" passes the hand scan
  // only up to "x", so the scan stops short of the end and the text is rejected; "+3.2" loses its
  // "+" before from_chars.
  const Case cases[] = {
      {"4.1", 4.1},
      {"0", 0},
      {"-0.5", -0.5},
      {"+3.2", 3.2},
      {".5", 0.5},
      {"5.", 5},
      {"3e-1", 0.3},
      {"1E2", 100},
      {"4.2e+0", 4.2},
      {"1e-999", 0},  // too small for a double: zero, as a decimal parser rounds it
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"Inf", std::nullopt},
      {"+Inf", std::nullopt},
      {"-Inf", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"nan", std::nullopt},
      {"0x1p3", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"2e308", std::nullopt},
      {" 4.1", std::nullopt},
      {"4.1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1,5", std::nullopt},
      {"4.1.2", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTagFloat(c.text), c.want);
  }
}

TEST(TraceToSummaryTest, WorstMosAndSilence) {
  struct Case {
    std::string name;
    std::vector<RawSpan> spans;
    double mos;
    double silence;
  };
  // In the first case "0" fails the mos > 0 test, "abc" makes mosFromTags return 0, and 3.9 beats
  // 4.1. A negative MOS or silence never shows because MOS must exceed 0 and silence must exceed
  // its starting 0.
  const Case cases[] = {
      {"4.1, 0, abc, 3.9",
       {rtp({{"rtp.mos_avg", "4.1"}}), rtp({{"rtp.mos_avg", "0"}}), rtp({{"rtp.mos_avg", "abc"}}),
        rtp({{"rtp.mos_avg", "3.9"}})},
       3.9,
       0},
      {"only 0 and unparsable", {rtp({{"rtp.mos_avg", "0"}}), rtp({{"rtp.mos_avg", "x"}})}, 0, 0},
      {"an unparsable MOS before a good one on the same span",
       {rtp({{"rtp.mos_avg", "x"}, {"rtp.mos_avg", "3.2"}})},
       3.2,
       0},
      {"the first parsable MOS of a span counts, not the lowest",
       {rtp({{"rtp.mos_avg", "4.0"}, {"rtp.mos_avg", "1.0"}})},
       4.0,
       0},
      {"non-finite and out-of-range texts are skipped",
       {rtp({{"rtp.mos_avg", "-Inf"}, {"rtp.mos_avg", "3.7"}, {"rtp.silence_ratio", "+Inf"}}),
        rtp({{"rtp.mos_avg", "NaN"}, {"rtp.silence_ratio", "1e999"}}),
        rtp({{"rtp.mos_avg", "0x1p1"}, {"rtp.silence_ratio", "0.25"}})},
       3.7,
       0.25},
      {"a negative MOS is ignored",
       {rtp({{"rtp.mos_avg", "-2"}}), rtp({{"rtp.mos_avg", "2.5"}})},
       2.5,
       0},
      {"every silence tag counts, the largest wins",
       {rtp({{"rtp.silence_ratio", "0.2"}, {"rtp.silence_ratio", "0.85"}}),
        rtp({{"rtp.silence_ratio", "0.5"}})},
       0,
       0.85},
      {"a negative silence ratio never shows", {rtp({{"rtp.silence_ratio", "-1"}})}, 0, 0},
      {"only voip.rtp.stream spans count",
       {span("a", "", "voip.call", nanoseconds(5),
             {{"rtp.mos_avg", "1.0"}, {"rtp.silence_ratio", "0.9"}}),
        rtp({{"rtp.mos_avg", "4.4"}})},
       4.4,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TraceSummary s = traceToSummary("t", c.spans);
    EXPECT_EQ(s.MosMin, c.mos);
    EXPECT_EQ(s.SilenceRatioMax, c.silence);
  }
}

// One stray tag once made a summary infinite, and then the whole search result could not be
// encoded at all.
TEST(TraceToSummaryTest, NonFiniteTagsStillEncode) {
  // Every MOS and silence text here is rejected, so both members stay 0 and are omitted. The
  // 2'000'000'000 ns root encodes as duration_s 2.
  std::vector<RawSpan> spans = {
      span("root", "", "voip.call", nanoseconds(2'000'000'000)),
      rtp({{"rtp.mos_avg", "+Inf"}, {"rtp.silence_ratio", "Inf"}}),
      rtp({{"rtp.mos_avg", "NaN"}, {"rtp.silence_ratio", "1e999"}}),
  };
  SearchTracesResult result;
  result.Traces = std::vector<TraceSummary>{traceToSummary("t", spans)};
  auto json = record::encode(result);
  ASSERT_THAT(json, IsOk());
  const auto& summary = (*json)["traces"][0];
  EXPECT_FALSE(summary.contains("mos_min"));
  EXPECT_FALSE(summary.contains("silence_ratio_max"));
  EXPECT_EQ(summary["duration_s"], 2);
}

TEST(TraceSummaryJsonTest, EmptyMembersAndNullTraces) {
  // A default result encodes its traces as null, not as an empty array.
  auto empty = record::encode(SearchTracesResult{});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->dump(), R"({"traces":null})");

  // Plain fields appear even when empty (operation, tapwire, span_count 0); the omitEmpty ones and
  // TraceStart do not.
  TraceSummary s;
  s.TraceID = "abc";
  s.StartTime = "0001-01-01T00:00:00Z";
  s.Duration = "0s";
  s.TraceStart = kNoon;  // never written
  auto json = record::encode(s);
  ASSERT_THAT(json, IsOk());
  // The expected text lists keys alphabetically, not in fields() order.
  EXPECT_EQ(json->dump(),
            R"({"duration":"0s","operation":"","span_count":0,"start_time":"0001-01-01T00:00:00Z",)"
            R"("tapwire":"","trace_id":"abc"})");
}

TEST(NumberMatchesTest, Modes) {
  struct Case {
    std::string number;
    std::string mode;
    std::string caller;
    std::string callee;
    bool want;
  };
  // "5550" and "0555x" end in neither direction with "555", while "0555" does. "EXACT" is an
  // unknown mode and falls to suffix. In exact mode an empty number equals an empty callee; in
  // contains mode it is found at offset 0 of any side, but "55" is never found in empty sides.
  const Case cases[] = {
      {"555", "contains", "100", "015550123", true},
      {"555", "exact", "100", "015550123", false},
      {"555", "suffix", "5550", "0555x", false},
      {"555", "suffix", "5550", "0555", true},
      {"1115551234", "suffix", "9011115551234", "", true},
      {"9011115551234", "suffix", "1115551234", "", true},  // the shorter ends the longer
      {"1115551234", "suffix", "1115551234", "", true},
      {"1115551234", "", "9011115551234", "", true},  // unknown modes are suffix mode
      {"1115551234", "EXACT", "9011115551234", "", true},
      {"1115551234", "exact", "9011115551234", "", false},
      {"200", "exact", "100", "200", true},
      {"", "suffix", "100", "200", false},
      {"", "suffix", "", "", false},
      {"", "contains", "100", "200", true},
      {"", "exact", "100", "", true},
      {"", "exact", "100", "200", false},
      {"5", "suffix", "", "", false},
      {"55", "contains", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number + " " + c.mode + " " + c.caller + "/" + c.callee);
    TraceSummary s;
    s.CallerNumber = c.caller;
    s.CalleeNumber = c.callee;
    EXPECT_EQ(numberMatches(c.number, c.mode, s), c.want);
  }
}

TEST(PassesFiltersTest, EveryPresentConditionIsStrict) {
  auto summary = [](double durS, double mos, double silence, std::string caller = "100") {
    TraceSummary s;
    s.DurationS = durS;
    s.MosMin = mos;
    s.SilenceRatioMax = silence;
    s.CallerNumber = std::move(caller);
    return s;
  };
  struct Case {
    std::string name;
    SearchTracesInput in;
    TraceSummary s;
    bool want;
  };
  // Zero thresholds show strictness: a missing MOS of 0 fails mos_gt 0 since 0 > 0 is false, and
  // silence 0 fails silence_lt 0. "00100" ends with caller "100" in the default suffix mode; the
  // empty callee is skipped. In the combined case 2 lies in (1, 3), 2.5 < 3 and 0.6 > 0.5; raising
  // silence_gt to 0.7 alone fails it.
  const Case cases[] = {
      {"nothing asked", {}, summary(0, 0, 0), true},
      {"mos_lt keeps 3.2", {.MosLt = 3.5}, summary(1, 3.2, 0), true},
      {"mos_lt drops 3.5", {.MosLt = 3.5}, summary(1, 3.5, 0), false},
      {"mos_lt drops no MOS", {.MosLt = 3.5}, summary(1, 0, 0), false},
      {"mos_gt 0 drops no MOS", {.MosGt = 0}, summary(1, 0, 0), false},
      {"mos_gt keeps 4", {.MosGt = 3.5}, summary(1, 4, 0), true},
      {"duration_gt_s drops exactly 10", {.DurationGtS = 10}, summary(10, 0, 0), false},
      {"duration_gt_s keeps 10.5", {.DurationGtS = 10}, summary(10.5, 0, 0), true},
      {"duration_lt_s drops 10", {.DurationLtS = 10}, summary(10, 0, 0), false},
      {"duration_lt_s keeps 9", {.DurationLtS = 10}, summary(9, 0, 0), true},
      {"silence_gt drops 0.8", {.SilenceGt = 0.8}, summary(1, 0, 0.8), false},
      {"silence_gt keeps 0.9", {.SilenceGt = 0.8}, summary(1, 0, 0.9), true},
      {"silence_lt keeps no silence", {.SilenceLt = 0.1}, summary(1, 0, 0), true},
      {"silence_lt 0 drops no silence", {.SilenceLt = 0}, summary(1, 0, 0), false},
      {"number in suffix mode by default", {.Number = "00100"}, summary(1, 0, 0), true},
      {"number with exact mode",
       {.Number = "00100", .MatchMode = "exact"},
       summary(1, 0, 0),
       false},
      {"empty number without mode", {.Number = ""}, summary(1, 0, 0), false},
      {"all of them at once",
       {.Number = "100", .DurationGtS = 1, .DurationLtS = 3, .MosLt = 3, .SilenceGt = 0.5},
       summary(2, 2.5, 0.6),
       true},
      {"one failing among many",
       {.Number = "100", .DurationGtS = 1, .DurationLtS = 3, .MosLt = 3, .SilenceGt = 0.7},
       summary(2, 2.5, 0.6),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passesFilters(c.s, c.in), c.want);
  }
}

TEST(SortSummariesTest, KeysAndDirections) {
  // id, start time text, duration, MOS
  struct Row {
    std::string id;
    std::string start;
    double dur;
    double mos;
  };
  const std::vector<Row> rows = {
      {"a", "2024-05-01T12:00:02Z", 5, 3.1},
      {"b", "2024-05-01T12:00:01Z", 9, 0},
      {"c", "2024-05-01T12:00:03Z", 5, 4.2},
      {"d", "2024-05-01T12:00:01Z", 1, 3.1},
  };
  struct Case {
    std::optional<std::string> by;
    std::optional<std::string> dir;
    std::vector<std::string> want;
  };
  // By mos, b (MOS 0) is partitioned to the end; ascending gives a, d (equal 3.1, incoming order)
  // then c, and descending reverses that part to c, d, a. Durations ascend as d, a, c, b, so
  // "desc" and the unknown "ASC" give b, c, a, d. Start texts ascend as b, d (equal, stable), a,
  // c.
  const Case cases[] = {
      {"mos", std::nullopt, {"c", "d", "a", "b"}},  // equal keys: reverse incoming order
      {"mos", "asc", {"a", "d", "c", "b"}},         // b has no MOS: last in both directions
      {"duration", "desc", {"b", "c", "a", "d"}},  {"duration", "asc", {"d", "a", "c", "b"}},
      {"duration", "ASC", {"b", "c", "a", "d"}},  // only "asc" ascends
      {"start_time", "asc", {"b", "d", "a", "c"}}, {"foo", std::nullopt, {"c", "a", "d", "b"}},
      {"", "sideways", {"c", "a", "d", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by.value_or("-") + " " + c.dir.value_or("-"));
    std::vector<TraceSummary> list;
    for (const Row& r : rows) {
      TraceSummary s;
      s.TraceID = r.id;
      s.StartTime = r.start;
      s.DurationS = r.dur;
      s.MosMin = r.mos;
      list.push_back(s);
    }
    sortSummaries(list, {.OrderBy = c.by, .OrderDir = c.dir});
    std::vector<std::string> got;
    for (const TraceSummary& s : list) got.push_back(s.TraceID);
    EXPECT_THAT(got, ElementsAreArray(c.want));
  }
}

TEST(PerTapwireLimitTest, FetchSizes) {
  struct Case {
    std::string name;
    SearchTracesInput in;
    std::uint32_t budget;
    std::size_t services;
    std::int64_t limit;
    std::int64_t fetch;
  };
  // Filtered over 3: min(500, max(200, 100)) = 200, then 200 / 3 + 1 = 67. Budget case: 100 × 10 =
  // 1000 is capped to 500, then 500 / 2 + 1 = 251. Limit 5 by mos: 50 is raised to 100. With 0
  // services nothing is divided. The huge limit saturates at the int64 maximum before the budget
  // caps it to 500. An empty order_by is still present as an optional and counts as client-side
  // work.
  const Case cases[] = {
      {"plain", {.Limit = 20}, 500, 1, 20, 20},
      {"plain over 4 is not split", {.Limit = 20}, 500, 4, 20, 20},
      {"filtered", {.Limit = 20, .MosLt = 3}, 500, 1, 20, 200},
      {"filtered over 3", {.Limit = 20, .MosLt = 3}, 500, 3, 20, 67},
      {"at least 100", {.Limit = 5, .OrderBy = "mos"}, 500, 1, 5, 100},
      {"capped by the budget, then split", {.Number = "1", .Limit = 100}, 500, 2, 100, 251},
      {"small budget", {.Limit = 20, .SilenceGt = 0}, 50, 1, 20, 50},
      {"plain limits are not capped", {.Limit = 1000}, 50, 1, 1000, 1000},
      {"limit 0", {}, 500, 1, 20, 20},
      {"limit -3", {.Limit = -3}, 500, 1, 20, 20},
      {"no services", {}, 500, 0, 20, 20},
      {"tags, operation, match_mode and order_dir do not count",
       {.Operation = "voip.call",
        .OperationID = "t1",
        .Tags = std::map<std::string, std::string>{{"a", "b"}},
        .MatchMode = "exact",
        .Limit = 7,
        .OrderDir = "asc"},
       500,
       1,
       7,
       7},
      {"an empty order_by counts", {.Limit = 7, .OrderBy = ""}, 500, 1, 7, 100},
      {"a huge limit does not wrap",
       {.Limit = std::numeric_limits<std::int64_t>::max(), .MosLt = 1},
       500,
       1,
       std::numeric_limits<std::int64_t>::max(),
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchPlan plan = perTapwireLimit(c.services, c.budget, c.in);
    EXPECT_EQ(plan.resultLimit, c.limit);
    EXPECT_EQ(plan.fetchSize, c.fetch);
  }
}

}  // namespace
}  // namespace tapwire::tools
