/*
 * Builds fixed trace data for a fake trace store. voipDataset lays out hand-written call,
 * registration, keepalive and fraud traces, then kBusyTraces generated calls, each placed at an
 * offset before the given time rounded down to the second. voipBuilder numbers trace and span IDs
 * from counters in creation order, so one instant always yields the same data. It hangs child
 * spans on a trace's first span, which call puts first. busyStart and busyEnd come from the same
 * busyStartMicros formula as the busy calls, and largeTrace builds one wide trace with a requested
 * number of spans.
 */
#include "testutil/fakejaeger/dataset.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace fakejaeger {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// All times are microseconds: a second is 1,000,000, a minute is 60,000,000.
constexpr Micros kMs = 1'000;
constexpr Micros kSec = 1'000'000;
constexpr Micros kMin = 60 * kSec;

// Zero-padded lower-case hex: hex(255, 4) gives "00ff". Widths up to 16 fit the buffer with its
// terminator.
std::string hex(std::uint64_t v, int width) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

// Builds the VoIP dataset: IDs are numbered in order of creation, so they are the same
// for every run.
class voipBuilder {
 public:
  // base is the whole-second instant in microseconds, and at() offsets are taken from it.
  explicit voipBuilder(Micros base) : base_(base) {}

  // Moves the dataset out, leaving the builder empty, so it is called once at the end.
  Dataset take() { return std::move(data_); }

  // The counter is incremented before use, so the first span gets the constant plus 1, always in
  // 16 hex digits.
  std::string spanID() { return hex(0x5fa0000000000000ULL + ++spans_, 16); }

  // Trace IDs are 32 hex digits: the family in the first 16, the builder's trace counter in the
  // last 16. The returned reference points into a vector and holds only until the next trace or
  // call adds another.
  Trace& trace(std::string label, std::uint64_t family) {
    Trace& t = data_.traces.emplace_back();
    t.traceID = hex(family, 16) + hex(++traces_, 16);
    t.label = std::move(label);
    return t;
  }

  Span span(std::string op, std::string service, Micros start, Micros duration,
            std::vector<Tag> tags = {}) {
    Span s;
    s.spanID = spanID();
    s.operation = std::move(op);
    s.service = std::move(service);
    s.start = start;
    s.duration = duration;
    s.tags = std::move(tags);
    return s;
  }

  Micros at(Micros offset) const { return base_ + offset; }

  // caller, callee and finalResponse are json, so a call can store a number, text or null in those
  // tags. callerKey lets a call write the caller tag under a differently cased name.
  struct callSpec {
    std::string label;
    Micros start = 0;
    Micros duration = 0;
    json caller;
    json callee;
    std::string state;
    json finalResponse;
    std::string operationID;
    std::string callerKey = "voip.caller.number";
  };

  // A voip.call root with the usual call tags; returns the trace and leaves the root first.
  Trace& call(const callSpec& c, std::uint64_t family) {
    Trace& t = trace(c.label, family);
    std::vector<Tag> tags = {
        {"voip.call_id", hex(0xca11000000ULL + traces_, 10) + "@pbx.example"},
        {"operation_id", c.operationID},
        {"voip.call.state", c.state},
        {c.callerKey, c.caller},
        {"voip.callee.number", c.callee},
        {"voip.sip.final_response", c.finalResponse},
        {"voip.call.duration_s", static_cast<double>(c.duration) / kSec},
        {"sensor.ip", "10.1.0.11"},
    };
    t.spans.push_back(span("voip.call", "tapwire-sip", c.start, c.duration, std::move(tags)));
    return t;
  }

  void sipRequest(Trace& t, std::string method, Micros offset, const std::string& caller) {
    // root is read only while the argument is built, which happens before push_back can move the
    // vector's storage. This requires a trace made by call, whose first span is the root.
    const Span& root = t.spans.front();
    t.spans.push_back(span("voip.call.sip.request", "tapwire-sip", root.start + offset, 2 * kMs,
                           {{"sip.method", method},
                            {"sip.from", "<sip:" + caller + "@pbx.example>"},
                            {"sip.to", "<sip:gw@10.9.0.1>"},
                            {"sip.user_agent", "Yealink SIP-T46S"}})
                          .childOf(root.spanID));
  }

  void sipResponse(Trace& t, int code, std::string reason, Micros offset) {
    const Span& root = t.spans.front();
    t.spans.push_back(span("voip.call.sip.response", "tapwire-sip", root.start + offset, 1 * kMs,
                           {{"sip.response_code", code},
                            {"sip.reason", std::move(reason)},
                            {"sip.cseq_method", "INVITE"}})
                          .childOf(root.spanID));
  }

  // rtp.ssrc grows with the span count when the stream is added, so two streams in one trace get
  // different values. Quality tags follow the fixed ones, duplicates kept as given.
  void rtpStream(Trace& t, std::string side, std::vector<Tag> quality, Micros offset,
                 Micros duration) {
    const Span& root = t.spans.front();
    std::vector<Tag> tags = {{"rtp.side", side},
                             {"rtp.ssrc", 305419896 + static_cast<std::int64_t>(t.spans.size())},
                             {"rtp.codec", "PCMU"},
                             {"rtp.src_ip", side == "a" ? "10.2.0.5:16384" : "10.9.0.1:30000"}};
    for (Tag& q : quality) tags.push_back(std::move(q));
    t.spans.push_back(
        span("voip.rtp.stream", "tapwire-rtp", root.start + offset, duration, std::move(tags))
            .childOf(root.spanID));
  }

 private:
  Micros base_;
  Dataset data_;
  std::uint64_t traces_ = 0;
  std::uint64_t spans_ = 0;
};

constexpr std::uint64_t kCalls = 0xca11ca11ca11ca11ULL;
constexpr std::uint64_t kOthers = 0x0e7e0e7e0e7e0e7eULL;
constexpr std::uint64_t kBusy = 0xb5b5b5b5b5b5b5b5ULL;

// Busy starts lie two hours before base and step back kBusyStepMillis ms per index. On top of
// that, a 0–999 ms offset from n*137 mod 1000 and n mod 7 microseconds are subtracted. For n = 1
// that is base − 2 h − kBusyStepMillis ms − 137 ms − 1 µs. An index ending in 9 reuses the start
// of the index before it, so the recursion goes only one level deep.
Micros busyStartMicros(Micros base, int n) {
  if (n % 10 == 9) return busyStartMicros(base, n - 1);  // shares the start of the one before
  return base - 2 * 60 * kMin - n * kBusyStepMillis * kMs - ((n * 137) % 1000) * kMs - n % 7;
}

}  // namespace

// busyStart is the start of the last busy call and busyEnd that of the first. Both floor now to
// the second as voipDataset does, so they land exactly on its busy spans.
Instant busyStart(Instant now) {
  const Micros base = micros(std::chrono::floor<std::chrono::seconds>(now));
  return Instant(std::chrono::microseconds(busyStartMicros(base, kBusyTraces - 1)));
}

Instant busyEnd(Instant now) {
  const Micros base = micros(std::chrono::floor<std::chrono::seconds>(now));
  return Instant(std::chrono::microseconds(busyStartMicros(base, 0)));
}

// At least one span is built even for zero or negative counts. Span 0 is a 600 s root, odd spans
// are SIP requests, even ones are RTP streams, and starts fall 250 µs apart. Span i > 0 is a child
// of span (i−1)/10, so spans 1–10 hang under 0 and 11–20 under 1. For example, span 6 has side
// "b", MOS 4.1 and silence ratio 0.3.
Trace largeTrace(Instant now, int spans) {
  const Micros start = micros(std::chrono::floor<std::chrono::seconds>(now)) - 30 * kMin;
  Trace t;
  t.traceID = std::string(kLargeTraceID);
  t.label = "large";
  t.spans.reserve(static_cast<std::size_t>(std::max(spans, 1)));
  auto id = [](int i) { return hex(0x1a26e00000000000ULL + static_cast<std::uint64_t>(i), 16); };
  for (int i = 0; i < std::max(spans, 1); ++i) {
    Span s;
    s.spanID = id(i);
    s.service = i == 0 || i % 2 == 1 ? "tapwire-sip" : "tapwire-rtp";
    s.start = start + static_cast<Micros>(i) * 250;
    s.duration = i == 0 ? 600 * kSec : 1'500 + i % 1000;
    if (i == 0) {
      s.operation = "voip.call";
      s.tags = {{"voip.call_id", "1a26e@pbx.example"},
                {"voip.caller.number", "5511987654321"},
                {"voip.callee.number", "1115551234"},
                {"voip.call.state", "completed"},
                {"voip.sip.final_response", 200}};
    } else if (i % 2 == 1) {
      s.operation = "voip.call.sip.request";
      s.tags = {{"sip.method", i % 4 == 1 ? "INVITE" : "ACK"},
                {"sip.from", "<sip:5511987654321@pbx.example>"},
                {"sip.to", "<sip:gw@10.9.0.1>"},
                {"sip.cseq", i}};
    } else {
      s.operation = "voip.rtp.stream";
      s.tags = {{"rtp.side", i % 4 == 0 ? "a" : "b"},
                {"rtp.codec", "PCMU"},
                {"rtp.mos_avg", 3.5 + (i % 10) / 10.0},
                {"rtp.silence_ratio", (i % 20) / 20.0}};
    }
    // Every tenth span carries one log, 100 µs after its start, with an attempt number from 1 to
    // 3.
    if (i % 10 == 0) s.logs = {{s.start + 100, {{"event", "retransmit"}, {"attempt", i % 3 + 1}}}};
    if (i > 0) s.refs = {{"CHILD_OF", id((i - 1) / 10)}};
    t.spans.push_back(std::move(s));
  }
  return t;
}

Dataset voipDataset(Instant now) {
  const Micros base = micros(std::chrono::floor<std::chrono::seconds>(now));
  voipBuilder b(base);

  {
    Trace& t = b.call({.label = "call.answered",
                       .start = b.at(-20 * kMin + 250 * kMs),
                       .duration = 93'500 * kMs,
                       .caller = "5511987654321",
                       .callee = "1115551234",
                       .state = "completed",
                       .finalResponse = 200,
                       .operationID = "op-alpha"},
                      kCalls);
    // Extra root tags are added after call, so they follow the usual call tags.
    t.spans[0].tags.push_back({"voip.sip.who_hung_up", "caller"});
    t.spans[0].tags.push_back({"voip.recording.pcap", true});
    b.sipRequest(t, "INVITE", 0, "5511987654321");
    b.sipResponse(t, 180, "Ringing", 800 * kMs);
    b.sipResponse(t, 200, "OK", 3'200 * kMs);
    b.rtpStream(t, "a", {{"rtp.mos_avg", 4.1}, {"rtp.silence_ratio", 0.02}}, 3'300 * kMs,
                90 * kSec);
    b.rtpStream(t, "b", {{"rtp.mos_avg", 3.9}, {"rtp.silence_ratio", 0.85}}, 3'300 * kMs,
                90 * kSec);
    b.sipRequest(t, "BYE", 93'400 * kMs, "5511987654321");
  }
  {
    // finalResponse here is the text "486", where the other calls store a number.
    Trace& t = b.call({.label = "call.prefixed",
                       .start = b.at(-18 * kMin + 500 * kMs),
                       .duration = 4'200 * kMs,
                       .caller = "9011115551234",
                       .callee = "4420794600",
                       .state = "failed",
                       .finalResponse = "486",
                       .operationID = "op-beta"},
                      kCalls);
    b.sipRequest(t, "INVITE", 0, "9011115551234");
    b.sipResponse(t, 486, "Busy Here", 4'100 * kMs);
  }
  {
    // callee is a number here. The first stream lists rtp.mos_avg twice, first as the text "x",
    // then as 2.8.
    Trace& t = b.call({.label = "call.poor",
                       .start = b.at(-16 * kMin + 750'500),
                       .duration = 61 * kSec,
                       .caller = "11987654321",
                       .callee = 5551234,
                       .state = "completed",
                       .finalResponse = 200,
                       .operationID = "op-alpha"},
                      kCalls);
    b.sipRequest(t, "INVITE", 0, "11987654321");
    b.rtpStream(t, "a", {{"rtp.mos_avg", "x"}, {"rtp.mos_avg", 2.8}}, 1 * kSec, 60 * kSec);
    b.rtpStream(t, "b", {{"rtp.mos_avg", 3.2}, {"rtp.silence_ratio", 0.4}}, 1 * kSec, 60 * kSec);
  }
  {
    // callee is null. The root also gets an array tag, an object tag, two tags both named "a", a
    // log with "event" twice, and a log with no fields.
    Trace& t = b.call({.label = "call.odd_values",
                       .start = b.at(-14 * kMin + 1),
                       .duration = 12 * kSec,
                       .caller = "5511900000001",
                       .callee = nullptr,
                       .state = "cancelled",
                       .finalResponse = 487,
                       .operationID = "op-alpha"},
                      kCalls);
    Span& root = t.spans[0];
    root.tags.push_back({"sip.sdp.media.codec", json::array({"PCMU", "PCMA"})});
    root.tags.push_back({"voip.carrier", json{{"country", "BR"}, {"carrier", "vivo"}}});
    root.tags.push_back({"a", 1});
    root.tags.push_back({"a", 2});
    root.logs.push_back({root.start + 1 * kMs,
                         {{"event", "INVITE received"}, {"size", 1024}, {"event", "queued"}}});
    root.logs.push_back({root.start + 2 * kMs, {}});
  }
  {
    Trace& t = b.call({.label = "call.follows",
                       .start = b.at(-12 * kMin),
                       .duration = 30 * kSec,
                       .caller = "5511911112222",
                       .callee = "1115550000",
                       .state = "completed",
                       .finalResponse = 200,
                       .operationID = "op-beta"},
                      kCalls);
    // Copied rather than referenced, since the push_backs below may move t.spans' storage.
    const std::string root = t.spans[0].spanID;
    Span check = b.span("voip.fraud.check", "tapwire-fraud", t.spans[0].start + 5 * kMs, 3 * kMs);
    check.refs.push_back({"FOLLOWS_FROM", root});
    const std::string checkID = check.spanID;
    t.spans.push_back(std::move(check));
    // This request starts with the root and has two references: it follows from the fraud check
    // and is a child of the root.
    Span req = b.span("voip.call.sip.request", "tapwire-sip", t.spans[0].start, 2 * kMs,
                      {{"sip.method", "INVITE"}});
    req.refs = {{"FOLLOWS_FROM", checkID}, {"CHILD_OF", root}};
    t.spans.push_back(std::move(req));
  }
  {
    // The call's root span was lost: every stored span names a parent.
    Trace& t = b.trace("call.orphaned", kCalls);
    const Micros start = b.at(-10 * kMin + 999 * kMs);
    Span req = b.span("voip.call.sip.request", "tapwire-sip", start, 2 * kMs,
                      {{"sip.method", "INVITE"}, {"voip.caller.number", "5511955554444"}});
    Span resp = b.span("voip.call.sip.response", "tapwire-sip", start + 40 * kMs, 1 * kMs,
                       {{"sip.response_code", 100}});
    const std::string reqID = req.spanID;
    // The named parent is not in this trace, so no span here lacks a parent.
    t.spans.push_back(std::move(req).childOf("00000000deadbeef"));
    t.spans.push_back(std::move(resp).childOf(reqID));
  }
  {
    // Two parentless spans, 1 ms apart, in a single trace.
    Trace& t = b.trace("keepalive.twin", kOthers);
    const Micros start = b.at(-8 * kMin + 123'456);
    t.spans.push_back(b.span("voip.keepalive", "tapwire-sip", start, 15 * kMs,
                             {{"keepalive.result", "success"}, {"keepalive.rtt_ms", 15}}));
    t.spans.push_back(b.span("voip.keepalive", "tapwire-sip", start + 1 * kMs, 15 * kMs,
                             {{"keepalive.result", "timeout"}}));
  }
  // Both traces get a 401 transaction 10 ms in, then a final one at 600 ms: 200 "OK" when ok, 403
  // "Forbidden" otherwise, both children of the register span.
  for (const bool ok : {true, false}) {
    Trace& t = b.trace(ok ? "register.ok" : "register.failed", kOthers);
    const Micros start = ok ? b.at(-7 * kMin + 300 * kMs) : b.at(-6 * kMin + 50 * kMs);
    Span reg = b.span("voip.register", "tapwire-sip", start, 1'200 * kMs,
                      {{"voip.register.aor", ok ? "1001@pbx.example" : "1002@pbx.example"},
                       {"voip.register.contact_ip", "sip:1001@10.3.0.7:5060"},
                       {"voip.register.user_agent", "Grandstream GXP2170"},
                       {"voip.register.expires_s", 3600},
                       {"voip.register.auth_failed", !ok},
                       {"voip.register.response_code", ok ? 200 : 403},
                       {"voip.register.reason", ok ? "registered" : "failed"},
                       {"sensor.ip", "10.1.0.11"},
                       {"operation_id", ok ? "op-alpha" : "op-beta"}});
    const std::string regID = reg.spanID;
    t.spans.push_back(std::move(reg));
    t.spans.push_back(b.span("voip.register.transaction", "tapwire-sip", start + 10 * kMs, 40 * kMs,
                             {{"sip.response_code", 401}, {"sip.reason", "Unauthorized"}})
                          .childOf(regID));
    t.spans.push_back(
        b.span("voip.register.transaction", "tapwire-sip", start + 600 * kMs, 40 * kMs,
               {{"sip.response_code", ok ? 200 : 403}, {"sip.reason", ok ? "OK" : "Forbidden"}})
            .childOf(regID));
  }
  // Keepalives 0–2 start at −5, −4 and −3 minutes plus n·111 ms, with rtt 12.5, 13.5 and 14.5.
  for (int n = 0; n < 3; ++n) {
    Trace& t = b.trace("keepalive." + std::to_string(n), kOthers);
    t.spans.push_back(b.span("voip.keepalive", "tapwire-sip",
                             b.at(-5 * kMin + n * kMin + n * 111 * kMs), 12 * kMs + n * kMs,
                             {{"keepalive.from", "sip:tapwire@10.1.0.11"},
                              {"keepalive.to", "sip:gw@10.9.0.1"},
                              {"keepalive.result", "success"},
                              {"keepalive.rtt_ms", 12.5 + n},
                              {"sip.response_code", 200},
                              {"sensor.ip", "10.1.0.11"}}));
  }
  {
    Trace& t = b.trace("fraud.rcc", kOthers);
    t.spans.push_back(b.span("voip.fraud.alert", "tapwire-fraud", b.at(-4 * kMin + 400 * kMs), 1,
                             {{"voip.fraud.rule", "rapid_call_count"},
                              {"voip.fraud.key", "5511987654321"},
                              {"voip.fraud.value", 42},
                              {"voip.fraud.threshold", 30},
                              {"voip.fraud.window_s", 60},
                              {"operation_id", "op-alpha"}}));
  }
  {
    Trace& t = b.trace("fraud.hfr", kOthers);
    t.spans.push_back(b.span("voip.fraud.alert", "tapwire-fraud", b.at(-3 * kMin), 1,
                             {{"voip.fraud.rule", "high_failure_rate"},
                              {"voip.fraud.key", "10.1.0.11"},
                              {"voip.fraud.value", 87.5},
                              {"voip.fraud.threshold", 50.0},
                              {"voip.fraud.window_s", 300},
                              {"operation_id", "op-beta"}}));
  }
  // The caller tag is stored under the mixed-case key, and the returned trace is not needed.
  b.call({.label = "case.tag",
          .start = b.at(-2 * kMin + 10 * kMs),
          .duration = 20 * kSec,
          .caller = "5511987654321",
          .callee = "3000",
          .state = "completed",
          .finalResponse = 200,
          .operationID = "op-alpha",
          .callerKey = "Voip.Caller.Number"},
         kCalls);
  {
    Trace& t = b.trace("jaeger.self", kOthers);
    t.spans.push_back(b.span("/api/traces", "jaeger-query", b.at(-1 * kMin), 3 * kMs,
                             {{"http.method", "GET"}, {"http.status_code", 200}}));
  }

  static constexpr const char* kStates[] = {"completed", "failed", "cancelled", "timeout"};
  // Caller forms cycle with n mod 3: n = 0 gives "5511910000000", n = 1 gives "002110000001", and
  // n = 2 drops two digits to give "1115000002". State cycles with n mod 4, with 503 only for
  // "failed". Durations run from 10 to 59 s.
  for (int n = 0; n < kBusyTraces; ++n) {
    const std::string digits = std::to_string(10'000'000 + n);
    std::string caller;
    switch (n % 3) {
      case 0:
        caller = "55119" + digits;  // national number with the country code
        break;
      case 1:
        caller = "0021" + digits;  // carrier selection prefix
        break;
      default:
        caller = "1115" + digits.substr(2);
    }
    Trace& t = b.call({.label = "busy." + std::to_string(n),
                       .start = busyStartMicros(base, n),
                       .duration = 10 * kSec + (n % 50) * kSec,
                       .caller = caller,
                       .callee = "2000" + std::to_string(n),
                       .state = kStates[n % 4],
                       .finalResponse = n % 4 == 1 ? 503 : 200,
                       .operationID = n % 2 == 0 ? "op-alpha" : "op-beta"},
                      kBusy);
    // The stream starts 0.5 s into the call and runs for the call's duration less 1 s, so it ends
    // 0.5 s before the root does.
    b.rtpStream(t, "a",
                {{"rtp.mos_avg", (15 + n % 30) / 10.0}, {"rtp.silence_ratio", (n % 20) / 20.0}},
                500 * kMs, t.spans[0].duration - 1 * kSec);
  }

  // services lists each service the spans use, in sorted order, and processTags gives each of them
  // its own tags.
  Dataset data = b.take();
  data.services = {"jaeger-query", "tapwire-fraud", "tapwire-rtp", "tapwire-sip"};
  data.processTags = {
      {"tapwire-sip",
       {{"sensor.id", "sensor-01"}, {"ip", "10.1.0.11"}, {"tapwire.version", "1.8.1"}}},
      {"tapwire-rtp", {{"sensor.id", "sensor-01"}, {"ip", "10.1.0.12"}}},
      {"tapwire-fraud", {{"sensor.id", "sensor-02"}}},
      {"jaeger-query", {{"hostname", "jaeger"}}},
  };
  return data;
}

}  // namespace fakejaeger
