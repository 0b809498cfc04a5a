/*
 * Tests callFlow, spanText and the get_call_flow tool. Most tests build a call trace by hand with
 * callTrace, turn it into the tool's answer text with flowText, parse that text as JSON and
 * compare its fields. Other tests push hostile tag values through every text the answer carries,
 * run the tool through the MCP server against a fake trace store, and check that the demo world's
 * incidents show up as findings on the right sensors' calls.
 */
#include "internal/mcp/tools/call_flow.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo/simulator/traces.hpp"
#include "demo/simulator/world.hpp"
#include "internal/mcp/tools/trace_tree.hpp"
#include "internal/platform/jaegerclient/decode.hpp"
#include "lib/fiber/fiber.hpp"
#include "testutil/fakejaeger/server.hpp"
#include "testutil/matchers.hpp"

namespace tapwire::tools {
namespace {

using jaegerclient::RawSpan;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::HasError;

// From and To of the caller's requests. The diagram shows only user@host from them, so the display
// name, URI parameters and tag never reach the participant lines.
constexpr std::string_view kCaller = R"("Ann" <sip:100@pbx.example;user=phone>;tag=a1)";
constexpr std::string_view kCallee = "<sip:5551234@trunk.example>;tag=b7";

// A call trace made by hand: a voip.call root "c" with its children, times in milliseconds
// from the call's start.
class callTrace {
 public:
  // Every trace starts with the voip.call root "c" at offset 0, so a span's index is one above its
  // place in the order of adding, and nextID numbers the added spans from s1.
  callTrace() { add("c", "", "voip.call", 0); }
  // Only the root's tags are set here: the sensor's own figures, such as state, final response,
  // who hung up and durations.
  static callTrace root(std::vector<jaegerclient::Tag> tags) {
    callTrace t;
    t.spans[0].Tags = std::move(tags);
    return t;
  }

  // A request sent by side 'a' (caller) or 'b' (callee).
  callTrace& req(std::int64_t ms, std::string method, char by = 'a') {
    // The sender's URI goes in From and the other side's in To, so a request with by = 'b' reads
    // as b→a in the ladder. Tags[1] is always sip.from, which the hostile-text test overwrites.
    RawSpan& s = add(nextID(), "c", "voip.call.sip.request", ms);
    s.Tags = {{"sip.method", std::move(method)},
              {"sip.from", std::string(by == 'a' ? kCaller : kCallee)},
              {"sip.to", std::string(by == 'a' ? kCallee : kCaller)}};
    return *this;
  }
  // A response to a request side `to` sent.
  callTrace& resp(std::int64_t ms, std::string code, std::string reason,
                  std::string cseq = "INVITE", char to = 'a') {
    // From and To copy the request's, as a SIP response's do, so `to` names the side that sent the
    // request, and the response is listed in the other direction: to = 'b' gives a→b. cseq names
    // the method answered; for anything but INVITE it is shown in parentheses after the reason.
    RawSpan& s = add(nextID(), "c", "voip.call.sip.response", ms);
    s.Tags = {{"sip.response_code", std::move(code)},
              {"sip.reason", std::move(reason)},
              {"sip.cseq_method", std::move(cseq)},
              {"sip.from", std::string(to == 'a' ? kCaller : kCallee)},
              {"sip.to", std::string(to == 'a' ? kCallee : kCaller)}};
    return *this;
  }
  // A stream span at offset 0 whose figures are tag texts, as the store gives them. It is no SIP
  // message and adds no ladder line. Tags[1] is the codec. With the defaults, 0.5 % loss and 12 ms
  // jitter, the answered golden call has no findings.
  callTrace& rtp(std::string side, std::string mos, std::string silence, std::string loss = "0.5",
                 std::string jitter = "12") {
    RawSpan& s = add(nextID(), "c", "voip.rtp.stream", 0);
    s.Tapwire = "tapwire-rtp";
    s.Tags = {{"rtp.side", std::move(side)},     {"rtp.codec", "PCMA"},
              {"rtp.mos_avg", std::move(mos)},   {"rtp.silence_ratio", std::move(silence)},
              {"rtp.loss_pct", std::move(loss)}, {"rtp.jitter_avg_ms", std::move(jitter)},
              {"rtp.src_ip", "192.0.2.1:4000"}};
    return *this;
  }
  // Appends a span with a fixed trace ID, a 1 ms duration and a start of kStart plus ms. The
  // returned reference stays valid only until the next append, since the vector may reallocate.
  RawSpan& add(std::string id, std::string parent, std::string op, std::int64_t ms) {
    RawSpan& s = spans.emplace_back();
    s.TraceID = "ca11";
    s.SpanID = std::move(id);
    s.ParentSpanID = std::move(parent);
    s.OperationName = std::move(op);
    s.Tapwire = "tapwire-sip";
    s.StartTime = kStart + std::chrono::milliseconds(ms);
    s.Duration = std::chrono::milliseconds(1);
    return s;
  }

  std::vector<RawSpan> spans;

 private:
  // IDs follow the span count, so they repeat only where a test copies spans or passes an ID
  // itself.
  std::string nextID() { return "s" + std::to_string(spans.size()); }
  static inline const jaegerclient::Instant kStart{std::chrono::seconds(1'714'564'800)};
};

// Runs callFlow with at most max messages and returns its answer text. A failure becomes its error
// text, so a failing case surfaces its message when the test parses it.
std::string flowText(const std::vector<RawSpan>& spans, std::uint32_t max = 500) {
  auto flow = callFlow("ca11", spans, max);
  if (!flow) return "error: " + flow.error().text;
  auto text = record::encodeText(*flow);
  return text ? *text : "encode error: " + text.error().text;
}

// A plain answered call, checked whole. pdd 0.8 runs from the INVITE at 0 to the 180 at 800 ms;
// answer and ring run 3.2 s to the 200. connected is 93400 − 3200 = 90.2 s, which wins over the
// tag's 90. The 800-to-3200 gap of 2400 ms is over kLongGapMs, hence "2.4 s later". The
// 3210-to-93400 gap of 90190 ms reads "1 min 30 s later". The tag's 200 gains its reason from the
// 200 OK message.
TEST(CallFlowTest, AnsweredCallGolden) {
  auto t = callTrace::root({{"voip.call.state", "completed"},
                            {"voip.sip.final_response", "200"},
                            {"voip.sip.termination_cause", "normal_bye"},
                            {"voip.sip.who_hung_up", "caller"},
                            {"voip.call.connect_duration_s", "90"}});
  t.req(0, "INVITE")
      .resp(30, "100", "Trying")
      .resp(800, "180", "Ringing")
      .resp(3200, "200", "OK")
      .req(3210, "ACK")
      .rtp("a", "4.1", "0.3")
      .rtp("b", "4.0", "0.42")
      .req(93400, "BYE")
      .resp(93415, "200", "OK", "BYE");
  json got = json::parse(flowText(t.spans));
  EXPECT_EQ(got["diagram"],
            "sequenceDiagram\n"
            "participant A as caller 100@pbx.example\n"
            "participant B as callee 5551234@trunk.example\n"
            "A-)B: INVITE\n"
            "B--)A: 100 Trying\n"
            "B--)A: 180 Ringing\n"
            "Note over A,B: 2.4 s later\n"
            "B--)A: 200 OK\n"
            "A-)B: ACK\n"
            "Note over A,B: 1 min 30 s later\n"
            "A-)B: BYE\n"
            "B--)A: 200 OK\n");
  // The diagram is checked above, so the rest is compared as one object. Keys that omitEmpty
  // drops, such as findings and both omitted counts, must be absent.
  got.erase("diagram");
  EXPECT_EQ(got, json::parse(R"json({
    "messages": ["0 a→b INVITE", "30 b→a 100 Trying", "800 b→a 180 Ringing",
                 "3200 b→a 200 OK", "3210 a→b ACK", "93400 a→b BYE", "93415 b→a 200 OK (BYE)"],
    "timings": {"pdd_s": 0.8, "answer_s": 3.2, "ring_s": 3.2, "connected_s": 90.2},
    "outcome": {"final_response": "200 OK", "state": "completed",
                "termination_cause": "normal_bye", "hung_up": "caller"},
    "media": [
      {"side": "a", "codec": "PCMA", "mos": 4.1, "jitter_ms": 12, "loss_pct": 0.5,
       "silence_ratio": 0.3},
      {"side": "b", "codec": "PCMA", "mos": 4, "jitter_ms": 12, "loss_pct": 0.5,
       "silence_ratio": 0.42}]
})json"));
}

// Each case: the trace, then the ladder as "offset dir label" lines, the timings, the outcome
// and the findings.
TEST(CallFlowTest, CallsOfEveryKind) {
  struct Case {
    std::string name;
    std::vector<RawSpan> spans;
    std::vector<std::string> ladder;
    json timings;
    json outcome;
    std::vector<std::string> findings;
  };
  std::vector<Case> cases;
  {
    // No 18x, so no pdd; no 2xx, so no answer or connected time. ring_s is 1.2, from the INVITE at
    // 0 to the final 486 at 1200 ms. The 100 Trying is provisional and counts as no failed answer.
    auto t = callTrace::root({{"voip.call.state", "failed"},
                              {"voip.sip.final_response", "486"},
                              {"voip.sip.who_hung_up", "callee"},
                              {"voip.call.ring_time_s", "1.2"}});
    t.req(0, "INVITE").resp(40, "100", "Trying").resp(1200, "486", "Busy Here").req(1210, "ACK");
    cases.push_back(
        {"busy",
         t.spans,
         {"0 a→b INVITE", "40 b→a 100 Trying", "1200 b→a 486 Busy Here", "1210 a→b ACK"},
         {{"ring_s", 1.2}},
         {{"final_response", "486 Busy Here"}, {"state", "failed"}, {"hung_up", "callee"}},
         {}});
  }
  {
    // The 200 OK to CANCEL is not the call's final answer. ring_s runs to the 487 at 9006 ms,
    // giving 9.006, and the outcome takes 487. pdd is 0.5 to the 180. With no 2xx to INVITE there
    // is no answer_s.
    auto t = callTrace::root({{"voip.call.state", "cancelled"},
                              {"voip.sip.termination_cause", "cancel"},
                              {"voip.sip.who_hung_up", "caller"}});
    t.req(0, "INVITE")
        .resp(500, "180", "Ringing")
        .req(9000, "CANCEL")
        .resp(9003, "200", "OK", "CANCEL")
        .resp(9006, "487", "Request Terminated")
        .req(9016, "ACK");
    cases.push_back(
        {"cancelled",
         t.spans,
         {"0 a→b INVITE", "500 b→a 180 Ringing", "9000 a→b CANCEL", "9003 b→a 200 OK (CANCEL)",
          "9006 b→a 487 Request Terminated", "9016 a→b ACK"},
         {{"pdd_s", 0.5}, {"ring_s", 9.006}},
         {{"final_response", "487 Request Terminated"},
          {"state", "cancelled"},
          {"termination_cause", "cancel"},
          {"hung_up", "caller"}},
         {}});
  }
  {
    // The callee hears nothing from the caller; the callee hangs up, as the sensor says.
    auto t = callTrace::root({{"voip.sip.who_hung_up", "callee"}});
    // The caller's stream is 0.99 silent, over kSilentRatio 0.95, against the callee's 0.35, which
    // gives the one-way finding. The callee's BYE reads b→a and its 200 OK a→b. connected is 20000
    // − 2000 = 18 s. The BYE's side agrees with who_hung_up, so there is no BYE finding.
    t.req(0, "INVITE")
        .resp(300, "180", "Ringing")
        .resp(2000, "200", "OK")
        .req(2010, "ACK")
        .rtp("a", "4.2", "0.99")
        .rtp("b", "4.1", "0.35")
        .req(20000, "BYE", 'b')
        .resp(20010, "200", "OK", "BYE", 'b');
    cases.push_back({"one-way audio",
                     t.spans,
                     {"0 a→b INVITE", "300 b→a 180 Ringing", "2000 b→a 200 OK", "2010 a→b ACK",
                      "20000 b→a BYE", "20010 a→b 200 OK (BYE)"},
                     {{"pdd_s", 0.3}, {"answer_s", 2.0}, {"ring_s", 2.0}, {"connected_s", 18.0}},
                     {{"final_response", "200 OK"}, {"hung_up", "callee"}},
                     {"one-way audio: the caller's stream (a) is 99% silent while the callee's "
                      "(b) is 35%"}});
  }
  {
    // Authentication first, a trunk that fails, slow ringing, a poor route, and a BYE the
    // sensor attributes to the other side.
    auto t = callTrace::root({{"voip.sip.who_hung_up", "caller"}});
    // pdd runs from the first INVITE at 0, not the third at 100, to the 183 at 6500: 6.5 s, over
    // kSlowPDDSeconds 5. answer is 8.0 s to the 200. connected is 30000 − 8000 = 22 s, though the
    // BYE gets no answer. The caller's MOS 2.6 is under kLowMOS 3.1; the callee's 3.4 is not. The
    // 407 and 503 are the failed answers, at +0.02 and +0.09 s.
    t.req(0, "INVITE")
        .resp(20, "407", "Proxy Authentication Required")
        .req(25, "ACK")
        .req(40, "INVITE")
        .resp(90, "503", "Service Unavailable")
        .req(95, "ACK")
        .req(100, "INVITE")
        .resp(6500, "183", "Session Progress")
        .resp(8000, "200", "OK")
        .req(8010, "ACK")
        .rtp("a", "2.6", "0.4", "7.5", "48")
        .rtp("b", "3.4", "0.3")
        .req(30000, "BYE", 'b');
    cases.push_back(
        {"failed answers, slow PDD, low MOS, unexpected BYE",
         t.spans,
         {"0 a→b INVITE", "20 b→a 407 Proxy Authentication Required", "25 a→b ACK", "40 a→b INVITE",
          "90 b→a 503 Service Unavailable", "95 a→b ACK", "100 a→b INVITE",
          "6500 b→a 183 Session Progress", "8000 b→a 200 OK", "8010 a→b ACK", "30000 b→a BYE"},
         {{"pdd_s", 6.5}, {"answer_s", 8.0}, {"ring_s", 8.0}, {"connected_s", 22.0}},
         {{"final_response", "200 OK"}, {"hung_up", "caller"}},
         {"low MOS on the caller's side (a): 2.6, under 3.1",
          "slow post-dial delay: 6.5 s from INVITE to 183 Session Progress, over 5 s",
          "2 failed answers before the final one: 407 Proxy Authentication Required at +0.02 s, "
          "503 Service Unavailable at +0.09 s; final 200 OK",
          "BYE came from the callee (b→a at +30 s) but who_hung_up says caller"}});
  }
  {
    // A proxy that loops the INVITE back: the sensor sees it again and again until 482. The
    // store lists one span twice, and two spans share an ID whose parent links loop.
    auto t = callTrace::root({{"voip.call.state", "failed"}});
    // Three INVITEs, all a→b, answered once by 482 at 15 ms. That gives ring_s 0.015 and no pdd or
    // answer.
    t.req(0, "INVITE").req(5, "INVITE").req(10, "INVITE");
    t.resp(15, "482", "Loop Detected");
    // It has the same ID, operation and start as spans[2], so it counts once and the ladder keeps
    // three INVITEs.
    t.spans.push_back(t.spans[2]);  // the store's echo of the second INVITE
    // The expected ladder holds no OPTIONS, so this second s1 yields no message.
    RawSpan& twin = t.add("s1", "s1", "voip.call.sip.request", 50);  // parent is itself
    twin.Tags = {{"sip.method", "OPTIONS"}};
    const std::vector<std::string> ladder = {"0 a→b INVITE", "5 a→b INVITE", "10 a→b INVITE",
                                             "15 b→a 482 Loop Detected"};
    const json timings = {{"ring_s", 0.015}};
    const json outcome = {{"final_response", "482 Loop Detected"}, {"state", "failed"}};
    cases.push_back({"SIP loop and repeated span IDs", t.spans, ladder, timings, outcome, {}});
    // The root's ID again, under the loop: the tree then has no root at all, and the call
    // span is still found by its operation.
    t.add("c", "s1", "voip.call", 60);
    // The expected answer is the same as the case above: the extra voip.call span changes neither
    // the ladder, the timings nor the outcome.
    cases.push_back({"call span hidden by a repeated ID", t.spans, ladder, timings, outcome, {}});
  }
  {
    // Only the sensor's figures: no messages at all.
    auto t = callTrace::root({{"voip.call.state", "completed"},
                              {"voip.sip.final_response", "200"},
                              {"voip.call.ring_time_s", "4.5"},
                              {"voip.call.connect_duration_s", "61.25"},
                              {"voip.caller.number", "100"},
                              {"voip.callee.number", "5551234"}});
    // No SIP message at all. Timings come only from tags. final_response stays the bare code 200,
    // with no reason to add. With no INVITE, the participants fall back on the caller and callee
    // numbers.
    t.rtp("a", "4.3", "0.2");
    cases.push_back({"no messages",
                     t.spans,
                     {},
                     {{"ring_s", 4.5}, {"connected_s", 61.25}},
                     {{"final_response", "200"}, {"state", "completed"}},
                     {}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json got = json::parse(flowText(c.spans));
    // value() with a default covers answers where omitEmpty dropped the key.
    EXPECT_EQ(got.value("messages", std::vector<std::string>{}), c.ladder);
    EXPECT_EQ(got.value("timings", json::object()), c.timings);
    EXPECT_EQ(got["outcome"], c.outcome);
    EXPECT_EQ(got.value("findings", std::vector<std::string>{}), c.findings);
    // The diagram has its three head lines, one arrow per message and nothing else but notes.
    const std::string diagram = got["diagram"];
    // Each diagram line ends in a newline, so at steps from one line start to the next. An arrow
    // is any line holding "-)", which both A-)B and B--)A contain.
    std::size_t arrows = 0, lines = 0;
    for (std::size_t at = 0; at < diagram.size(); at = diagram.find('\n', at) + 1) {
      ++lines;
      const std::string_view line(diagram.data() + at, diagram.find('\n', at) - at);
      if (line.find("-)") != std::string_view::npos) ++arrows;
    }
    EXPECT_EQ(arrows, c.ladder.size());
    // The three head lines are sequenceDiagram and the two participants; gap notes may add more
    // lines.
    EXPECT_GE(lines, c.ladder.size() + 3);
  }
}

// A trace without a voip.call span fails with a text naming what it is. The three kinds listed get
// a plain name; anything else gets its root's quoted operation. The count covers every span.
TEST(CallFlowTest, OtherTracesSayWhatTheyHold) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> spans;  // operation, parent
    std::string want;
  };
  const Case cases[] = {
      {"registration",
       {{"voip.register", ""},
        {"voip.register.transaction", "s0"},
        {"voip.register.transaction", "s0"}},
       "trace ca11 holds no voip.call span: it is a registration (voip.register, 3 spans)"},
      {"probe",
       {{"voip.keepalive", ""}},
       "trace ca11 holds no voip.call span: it is an OPTIONS keep-alive probe (voip.keepalive, "
       "1 span)"},
      {"alert",
       {{"voip.fraud.alert", ""}},
       "trace ca11 holds no voip.call span: it is a fraud alert (voip.fraud.alert, 1 span)"},
      {"something else",
       {{"http.get", ""}, {"db.query", "s0"}},
       R"(trace ca11 holds no voip.call span: its root is "http.get" (2 spans))"},
      {"no spans", {}, "trace ca11 holds no voip.call span: it holds no spans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callTrace t;
    // The constructor's root is dropped, so each case holds only its own spans, numbered from s0.
    // A parent of "s0" is the first of them.
    t.spans.clear();
    for (const auto& [op, parent] : c.spans)
      t.add("s" + std::to_string(t.spans.size()), parent, op, 0);
    EXPECT_THAT(callFlow("ca11", t.spans), HasError(c.want));
  }
}

// The root, five setup messages and two streams make 8 spans. UPDATE pairs are added until 9998,
// which is 4995 pairs, and the BYE with its 200 makes 10000. That gives 5 + 9990 + 2 = 9997
// messages. With max 500, the head keeps 250 and the tail 250, leaving 9497 omitted.
TEST(CallFlowTest, LongCallsKeepTheirHeadAndTail) {
  // 10,000 spans: a call refreshed every 30 s for days, as re-INVITEs and their answers.
  auto t = callTrace::root({{"voip.sip.who_hung_up", "caller"}});
  t.req(0, "INVITE").resp(30, "100", "Trying").resp(500, "180", "Ringing");
  t.resp(1000, "200", "OK").req(1010, "ACK");
  t.rtp("a", "4.2", "0.3").rtp("b", "4.2", "0.3");
  for (std::int64_t i = 1; t.spans.size() < 9'998; ++i)
    t.req(1000 + i * 30'000, "UPDATE").resp(1000 + i * 30'000 + 20, "200", "OK", "UPDATE");
  t.req(400'000'000, "BYE").resp(400'000'015, "200", "OK", "BYE");
  ASSERT_EQ(t.spans.size(), 10'000u);

  const json got = json::parse(flowText(t.spans));
  ASSERT_EQ(got["messages"].size(), 500u);
  EXPECT_EQ(got["messages_omitted"], 9'997 - 500);
  EXPECT_EQ(got["messages"][0], "0 a→b INVITE");
  // Index 249 is the 245th message after the five setup ones, the request of pair 123: 1000 + 123
  // × 30000 = 3691000 ms.
  EXPECT_EQ(got["messages"][249], "3691000 a→b UPDATE");
  // The tail starts at 9997 − 250 = 9747, the request of pair 4872: 1000 + 4872 × 30000 =
  // 146161000 ms.
  EXPECT_EQ(got["messages"][250], "146161000 a→b UPDATE");
  EXPECT_EQ(got["messages"][499], "400000015 b→a 200 OK (BYE)");
  // From the 200 at 1000 ms to the BYE at 400000000 ms is 399999 s.
  EXPECT_EQ(got["timings"]["connected_s"], 399'999.0);
  // Healthy streams and UPDATEs answered 200 give no finding.
  EXPECT_FALSE(got.contains("findings"));
  const std::string diagram = got["diagram"];
  EXPECT_THAT(diagram, HasSubstr("\nNote over A,B: 9497 messages not shown\n"));
  EXPECT_LT(flowText(t.spans).size(), 64'000u);

  // Without a bound every message is written.
  EXPECT_EQ(json::parse(flowText(t.spans, 0))["messages"].size(), 9'997u);
}

// Each case is cut at 60 bytes. Line breaks, ';', ':', '#', '%', braces, tabs, angle brackets and
// Unicode line and direction controls become spaces. Runs collapse to one and the ends are
// trimmed, so no value can start a new diagram line or a directive. Letters beyond ASCII stay;
// bytes that are not valid UTF-8 go like any other dropped character. 100 x's cut to 57 plus "..."
// make exactly 60.
TEST(SpanTextTest, NothingFromASpanLeavesItsLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"180 Ringing", "180 Ringing"},
      {"OK;\nB->>A: forged", "OK B- A forged"},
      {"Busy #59; Here", "Busy 59 Here"},
      {"%%{init: {'theme':'dark'}}%%", "init 'theme' 'dark'"},
      {"a\rb\u2028c\u2029d\u0085e", "a b c d e"},
      {"\u202Eevil\u202C <script>", "evil script"},
      {"Não Encontrado", "Não Encontrado"},
      {"bad \xff\xfe bytes", "bad bytes"},
      {"  lots   of\tspace  ", "lots of space"},
      {std::string(100, 'x'), std::string(57, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(spanText(c.in, 60), c.want);
  }
  // A cut never splits a character.
  std::string cedillas, kept;
  for (int i = 0; i < 31; ++i) cedillas += "ç";
  for (int i = 0; i < 28; ++i) kept += "ç";
  // Each ç is two bytes, so 31 of them make 62, past 60. That leaves 57 bytes before the "...": 28
  // ç take 56, and a 29th would need 58.
  EXPECT_EQ(spanText(cedillas, 60), kept + "...");
}

// Hostile method, reason and From texts stay inside their own lines. The diagram keeps its two
// participants and three arrows, with no forged arrow or note.
TEST(CallFlowTest, HostileTextsStayInsideTheirLines) {
  callTrace t;
  t.req(0, "INVITE").req(5, "INFO;\nB->>A: forged").resp(10, "200", "OK\nNote over A: x", "INFO");
  // After spanText, this From gives the participant "caller init @x", with the Mermaid directive
  // markers gone.
  t.spans[1].Tags[1].Value = "\"Eve\" <sip:%%{init}%%@x#;y>";  // the INVITE's From
  const json got = json::parse(flowText(t.spans));
  EXPECT_EQ(got["diagram"],
            "sequenceDiagram\n"
            "participant A as caller init @x\n"
            "participant B as callee 5551234@trunk.example\n"
            "A-)B: INVITE\n"
            "A-)B: INFO B- A forged\n"
            "B--)A: 200 OK Note over A x\n");

  // Every other text from a span, as a client may render it (Markdown, HTML, one line per
  // message): each hostile text stands as a reason phrase, a method, the call's state,
  // termination cause and who hung up, and a stream's side and codec.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", "script alert(1) /script"},
      {"OK\r\nNote over A: x", "OK Note over A x"},
      {"a\tb\u2028c\u0085d\x01"
       "e\x7f",
       "a b c d e"},
      {"\u202Eevil\u202C &amp; \"q\" `x` [l](u) #h", "evil amp q x l (u) h"},
      {"normal_bye", "normal_bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto call = callTrace::root({{"voip.call.state", c.in},
                                 {"voip.sip.termination_cause", c.in},
                                 {"voip.sip.who_hung_up", c.in}});
    // A 180 at 6000 ms makes a 6 s post-dial delay, over 5 s, so the hostile reason also appears
    // in a finding. The 486 is the final answer, and the request at 7010 carries the hostile text
    // as its method.
    call.req(0, "INVITE").resp(6000, "180", c.in).resp(7000, "486", c.in).req(7010, c.in);
    // The 200's cseq method is the hostile text, so it is shown in parentheses. The second
    // stream's side is hostile too.
    call.resp(7020, "200", "OK", c.in, 'a').rtp("a", "4.1", "0.3").rtp(c.in, "4.0", "0.3");
    // Tags[1] of an rtp span is rtp.codec.
    call.spans.back().Tags[1].Value = c.in;  // its codec
    const json flow = json::parse(flowText(call.spans));
    EXPECT_EQ(flow["messages"],
              json({"0 a→b INVITE", "6000 b→a 180 " + c.want, "7000 b→a 486 " + c.want,
                    "7010 a→b " + c.want, "7020 b→a 200 OK (" + c.want + ")"}));
    EXPECT_EQ(flow["outcome"], json({{"final_response", "486 " + c.want},
                                     {"state", c.want},
                                     {"termination_cause", c.want},
                                     {"hung_up", c.want}}));
    ASSERT_EQ(flow["media"].size(), 2u);
    // The first stream is untouched, so its codec stays PCMA.
    EXPECT_EQ(flow["media"][0]["codec"], "PCMA");
    EXPECT_EQ(flow["media"][1]["side"], c.want);
    EXPECT_EQ(flow["media"][1]["codec"], c.want);
    EXPECT_EQ(flow["findings"],
              json({"slow post-dial delay: 6 s from INVITE to 180 " + c.want + ", over 5 s"}));
  }
}

// get_call_flow through the MCP server against the fake store.
class GetCallFlowToolTest : public ::testing::Test {
 protected:
  // Runs tools/call inside a fiber with a fresh session. It returns the structured content, the
  // error text when the tool reports isError, or null after a failed reply.
  static json call(mcpserver::Server& s, const json& args) {
    mcpserver::SessionState session;
    auto reply = fiber::call([&] {
      return s.handle(session, "tools/call", {{"name", "get_call_flow"}, {"arguments", args}}, {});
    });
    EXPECT_TRUE(reply.has_value()) << reply.error().message;
    if (!reply) return nullptr;
    const json result = json::parse(*reply);
    if (result.value("isError", false)) return result["content"][0]["text"];
    return result["structuredContent"];
  }
};

TEST_F(GetCallFlowToolTest, AnswersFromTheStore) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The fake store serves a dataset built around now, floored to whole seconds.
  fakejaeger::Server store(fakejaeger::voipDataset(now));
  mcpserver::Server server({"tapwire-mcp", "test"});
  AddGetCallFlowTool(server, std::make_shared<jaegerclient::Client>(store.url()));

  // The dataset's answered call: four messages, pdd 0.8 and two streams.
  const json got = call(server, {{"trace_id", store.dataset().byLabel("call.answered").traceID}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_THAT(got["diagram"].get<std::string>(),
              HasSubstr("participant A as caller 5511987654321@pbx.example\n"));
  EXPECT_EQ(got["messages"].size(), 4u);
  EXPECT_EQ(got["timings"]["pdd_s"], 0.8);
  EXPECT_EQ(got["outcome"]["final_response"], "200 OK");
  EXPECT_EQ(got["media"].size(), 2u);

  const auto& reg = store.dataset().byLabel("register.ok");
  EXPECT_EQ(call(server, {{"trace_id", reg.traceID}}),
            "trace " + reg.traceID +
                " holds no voip.call span: it is a registration (voip.register, 3 spans)");
  // An unknown ID fails in the client, and its text is passed through as the tool's error.
  EXPECT_EQ(call(server, {{"trace_id", "abc"}}),
            "jaegerclient get_trace: no trace with ID abc in the window the store keeps; "
            "search_traces lists trace IDs");
  EXPECT_THAT(call(server, {{"trace_id", "a84b4c76e66710@pc33.example.com"}}),
              ::testing::StartsWith(R"("a84b4c76e66710@pc33.example.com" is not a trace ID)"));

  mcpserver::Server unconfigured({"tapwire-mcp", "test"});
  // A null client still registers the tool; every call then fails with the configuration text.
  AddGetCallFlowTool(unconfigured, nullptr);
  EXPECT_EQ(call(unconfigured, {{"trace_id", "abc"}}), "jaeger: MCP_JAEGER_ADDR not configured");
}

// The demo world's incidents show in the flows of its calls: the lossy route's calls have a
// low MOS, the one-way bursts' calls one-way audio, and a healthy sensor's answered calls
// neither; no call of the world has a BYE from the wrong side. Every flow is small beside the
// span tree.
TEST(CallFlowDemoTest, IncidentsShowInTheFindings) {
  constexpr simulator::Micros kAnchor = 1'768'485'600 * simulator::kSecond;
  const simulator::World world(1, kAnchor);
  const simulator::WorldSource source(world, [] { return kAnchor; });
  // The one-way burst's window before the anchor; its calls are read apart from the ten minutes
  // used for the other sensors.
  const simulator::Window burst = world.oneWayBurstBefore(kAnchor);

  // Collects the flows of one sensor's answered calls in the slots from `from` up to `to`. Each is
  // decoded from the text the fake store would serve, and each flow's text must be at most a
  // quarter of get_trace's.
  auto flowsOf = [&](int sensor, simulator::Micros from, simulator::Micros to) {
    std::vector<GetCallFlowResult> out;
    for (std::int64_t k = from / simulator::kSlot; k < to / simulator::kSlot; ++k)
      for (const simulator::Call& c : world.slot(k).calls) {
        if (c.sensor != sensor || !c.answered()) continue;
        const fakejaeger::Trace trace = simulator::callTrace(world, c);
        // answerText is wrapped in a data array so decodeTraces reads it as one trace.
        auto decoded = jaegerclient::decodeTraces(R"({"data":[)" + source.answerText(trace) + "]}");
        EXPECT_TRUE(decoded.has_value());
        if (!decoded) continue;
        auto flow = callFlow(trace.traceID, decoded->front().Spans);
        EXPECT_TRUE(flow.has_value());
        // At most a quarter of get_trace's text for the same call.
        if (flow) {
          EXPECT_LE(4 * record::encodeText(*flow)->size(),
                    getTraceText(decoded->front().Spans).size());
        }
        if (flow) out.push_back(std::move(*flow));
      }
    return out;
  };
  // Counts findings that start with prefix across all flows; one call can add more than one.
  auto count = [](const std::vector<GetCallFlowResult>& flows, std::string_view prefix) {
    std::size_t n = 0;
    for (const GetCallFlowResult& f : flows)
      for (const std::string& text : f.Findings)
        if (text.starts_with(prefix)) ++n;
    return n;
  };
  auto withAnyFinding = [](const std::vector<GetCallFlowResult>& flows) {
    std::size_t n = 0;
    for (const GetCallFlowResult& f : flows) n += f.Findings.empty() ? 0 : 1;
    return n;
  };

  const auto lossy =
      flowsOf(simulator::World::kLossySensor, kAnchor - 10 * simulator::kMinute, kAnchor);
  ASSERT_GT(lossy.size(), 10u);
  // Every lossy call shows low MOS on both streams, so there are two findings per call.
  EXPECT_EQ(count(lossy, "low MOS"), 2 * lossy.size());  // both sides of every call

  const auto oneWay = flowsOf(simulator::World::kOneWaySensor, burst.from, burst.to);
  ASSERT_GT(oneWay.size(), 5u);
  // More than a third of the burst's calls must show one-way audio.
  EXPECT_GT(count(oneWay, "one-way audio"), oneWay.size() / 3);

  // A healthy sensor's calls: only a call left on mute now and then (both sides near
  // silent) may read as one-way, as the sensors' own counter counts it.
  const auto healthy = flowsOf(0, kAnchor - 10 * simulator::kMinute, kAnchor);
  ASSERT_GT(healthy.size(), 10u);
  EXPECT_EQ(count(healthy, "low MOS"), 0u);
  // At most one call in 50 may carry any finding.
  EXPECT_LE(withAnyFinding(healthy), healthy.size() / 50);
  // The prefix "BYE" matches only the wrong-side BYE finding.
  EXPECT_EQ(count(lossy, "BYE") + count(oneWay, "BYE"), 0u);
}

}  // namespace
}  // namespace tapwire::tools
