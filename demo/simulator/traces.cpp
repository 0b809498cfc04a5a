/*
 * Turns each event of a world slot into one trace and serves traces to the trace store without
 * storing any. A trace ID packs a hash of the world's seed and the event's slot, kind, sensor and
 * index. find decodes such an ID, regenerates that one slot through World::slot and rebuilds the
 * matching trace, while newestFirst regenerates whole slots from the newest down. The builder
 * derives each span ID from the trace's low half and a running count, so the same event always
 * yields the same IDs. Both paths hide traces whose last span ends after the injected clock's now.
 */
#include "demo/simulator/traces.hpp"

#include <algorithm>
#include <cmath>

namespace simulator {
namespace {

using tracestore::Span;
using tracestore::Tag;
using tracestore::Trace;

// Microseconds per millisecond; every offset inside a call's trace is written in these.
constexpr Micros kMs = 1'000;
constexpr char kSip[] = "tapwire-sip";
constexpr char kRtp[] = "tapwire-rtp";

// The kind field of a trace ID's low half. find switches on it to pick which event list of the
// slot to search, so each value must be distinct and fit in four bits.
enum kind : std::uint64_t { kCallTrace = 1, kRegisterTrace = 2, kProbeTrace = 3, kAlertTrace = 4 };

// Trace IDs carry where the event lives, so a lookup makes only its slot again:
// the high half names the world (its seed), the low half slot, kind, sensor and index.
std::uint64_t idHigh(const World& w) { return mix(w.seed(), 0x7ace) | (1ULL << 63); }

// Packs slot above bit 20, kind into bits 16–19, sensor into bits 12–15 and index into bits 0–11;
// find undoes this with the same shifts. The fields stay apart only while sensor is below 16 and
// index below 4096. Example: slot 5, call kind, sensor 2, index 7 gives 0x512007, whose hex16 text
// is 0000000000512007.
std::uint64_t idLow(std::int64_t slot, kind k, int sensor, int index) {
  return (static_cast<std::uint64_t>(slot) << 20) | (k << 16) |
         (static_cast<std::uint64_t>(sensor) << 12) | static_cast<std::uint64_t>(index);
}

// Builds one trace's spans with IDs derived from the trace's.
class builder {
 public:
  // The trace ID is 32 hex digits, world part first and event part second, which is the layout
  // find checks.
  builder(const World& w, std::uint64_t low) : low_(low) {
    trace_.traceID = hex16(idHigh(w)) + hex16(low);
  }

  Span& span(std::string op, const char* service, Micros start, Micros duration,
             std::vector<Tag> tags, const Span* parent = nullptr) {
    Span s;
    // The counter is bumped before hashing, so the first span hashes with 1. OR-ing in 1 makes
    // every span ID odd and therefore never zero.
    s.spanID = hex16(mix(low_, ++spans_) | 1);
    s.operation = std::move(op);
    s.service = service;
    s.start = start;
    // A span is at least 1 µs long, even when a caller passes zero or a negative duration.
    s.duration = std::max<Micros>(duration, 1);
    s.tags = std::move(tags);
    if (parent) s = std::move(s).childOf(parent->spanID);
    trace_.spans.push_back(std::move(s));
    // The returned reference points into the span vector and is invalidated by the next call. For
    // that reason callers copy the root before adding children.
    return trace_.spans.back();
  }

  // Moves the trace out; no builder in this code is used after take.
  Trace take() { return std::move(trace_); }
  // The first span added; at least one span must exist.
  const Span& root() { return trace_.spans.front(); }

 private:
  std::uint64_t low_;
  std::uint64_t spans_ = 0;
  Trace trace_;
};

double secondsOf(Micros d) { return std::round(static_cast<double>(d) / 1000) / 1000; }

// The latest end of any span, or 0 for a trace without spans. newestFirst and find compare it with
// the clock to hold back unfinished traces.
Micros traceEnd(const Trace& t) {
  Micros end = 0;
  for (const Span& s : t.spans) end = std::max(end, s.start + s.duration);
  return end;
}

// The third octet is 10 plus the sensor, and the last octet is 20 to 219, taken from the call
// index.
std::string phoneAddr(int sensor, const Call& c) {
  return "192.168." + std::to_string(10 + sensor) + "." + std::to_string(20 + c.index % 200);
}

}  // namespace

Trace callTrace(const World& w, const Call& c) {
  const Sensor& s = w.sensors()[static_cast<std::size_t>(c.sensor)];
  // The same low half goes into the trace ID and, cut to its last 12 hex digits, into the Call-ID
  // tag.
  const std::uint64_t low = idLow(c.slot, kCallTrace, c.sensor, c.index);
  builder b(w, low);
  const std::string from = "<sip:" + c.caller + "@" + s.pbxDomain + ">";
  const std::string to = "<sip:" + c.callee + "@" + s.carrierDomain + ">";
  const Micros end = c.answered() ? c.end() : c.end() + 20 * kMs;

  std::vector<Tag> tags = {
      {"voip.call_id", hex16(low).substr(4) + "@" + s.pbxDomain},
      {"operation_id", s.tenant},
      {"voip.call.state", c.state},
      {"voip.caller.number", c.caller},
      {"voip.callee.number", c.callee},
      {"voip.call.duration_s", secondsOf(c.end() - c.start)},
      {"voip.call.connect_duration_s", secondsOf(c.talk)},
      {"voip.call.ring_time_s", secondsOf(c.ring)},
      {"voip.sip.final_response", c.finalCode},
  };
  // The tag is added only when setOutcome gave the outcome a termination cause.
  if (!c.termination.empty()) tags.push_back({"voip.sip.termination_cause", c.termination});
  tags.push_back({"voip.sip.who_hung_up", c.hungUp});
  tags.push_back({"voip.recording.pcap", c.answered()});
  tags.push_back({"voip.recording.audio", c.answered() && s.tenant == "acme"});
  tags.push_back({"sensor.ip", s.ip});
  tags.push_back({"sensor.id", s.id});
  b.span("voip.call", kSip, c.start, end - c.start, std::move(tags));
  // Copied, not referenced: the child spans below push into the same vector, which may move the
  // root.
  const Span root = b.root();

  // A request the callee sends within the dialog carries its From and To swapped, and its
  // responses copy them.
  auto request = [&](const char* method, Micros at, bool byCallee = false) {
    std::vector<Tag> t = {{"sip.method", method},
                          {"sip.from", byCallee ? to : from},
                          {"sip.to", byCallee ? from : to},
                          {"sip.user_agent", c.userAgent}};
    if (std::string_view(method) == "INVITE") t.push_back({"sip.sdp.media.codec", s.codec});
    b.span("voip.call.sip.request", kSip, at, 1 * kMs, std::move(t), &root);
  };
  auto response = [&](int code, const std::string& reason, const char* cseq, Micros at,
                      bool toCallee = false) {
    b.span("voip.call.sip.response", kSip, at, 1 * kMs,
           {{"sip.response_code", code},
            {"sip.reason", reason},
            {"sip.cseq_method", cseq},
            {"sip.from", toCallee ? to : from},
            {"sip.to", toCallee ? from : to}},
           &root);
  };

  // Each signalling step is placed relative to the call start or to answer, the instant of the
  // final INVITE response.
  const Micros answer = c.answerAt();
  request("INVITE", c.start);
  response(100, "Trying", "INVITE", c.start + 30 * kMs);
  const bool rings = c.outcome == Outcome::Answered || c.outcome == Outcome::NoAnswer ||
                     c.outcome == Outcome::Cancelled;
  // The 180 comes halfway through the ring, capped at 800 ms after the INVITE. A 4 s ring puts it
  // at +800 ms; a 1 s ring puts it at +500 ms.
  if (rings) response(180, "Ringing", "INVITE", c.start + std::min<Micros>(c.ring / 2, 800 * kMs));
  if (c.outcome == Outcome::Cancelled) {
    // The CANCEL goes out 6 ms before the final 487 and is confirmed 3 ms before it, so the spans
    // stay in order.
    request("CANCEL", answer - 6 * kMs);
    response(200, "OK", "CANCEL", answer - 3 * kMs);
  }
  response(c.finalCode, c.reason, "INVITE", answer);
  request("ACK", answer + 10 * kMs);
  // Calls without an answer stop after the ACK, with no media spans and no BYE.
  if (!c.answered()) return b.take();

  for (const auto& [side, st] : {std::pair{"a", &c.a}, std::pair{"b", &c.b}}) {
    // Both directions use the phone at port a.port and the carrier at port b.port. Only which end
    // is the source and which is the destination swaps: side a flows from the phone to the
    // carrier.
    const std::string phone = phoneAddr(c.sensor, c) + ":" + std::to_string(c.a.port);
    const std::string carrier = s.carrierIP + ":" + std::to_string(c.b.port);
    const bool caller = std::string_view(side) == "a";
    // Media starts 40 ms after the answer and stops 20 ms before the talk time ends. Answered talk
    // is at least 4 s, so the duration stays positive.
    b.span("voip.rtp.stream", kRtp, answer + 40 * kMs, c.talk - 60 * kMs,
           {{"rtp.side", side},
            {"rtp.ssrc", static_cast<std::int64_t>(st->ssrc)},
            {"rtp.codec", s.codec},
            {"rtp.mos_avg", st->mos},
            {"rtp.loss_pct", st->lossPct},
            {"rtp.jitter_avg_ms", st->jitterMs},
            {"rtp.silence_ratio", st->silence},
            {"rtp.src_ip", caller ? phone : carrier},
            {"rtp.dst_ip", caller ? carrier : phone},
            {"sensor.ip", s.ip},
            {"operation_id", s.tenant}},
           &root);
  }
  // A call lost to an RTP timeout has no BYE. Otherwise the party that hung up sends it 20 ms
  // before the end, and its 200 OK follows 15 ms later with From and To oriented the same way.
  if (!c.rtpTimeout) {
    const bool byCallee = c.hungUp == "callee";
    request("BYE", c.end() - 20 * kMs, byCallee);
    response(200, "OK", "BYE", c.end() - 5 * kMs, byCallee);
  }
  return b.take();
}

Trace registrationTrace(const World& w, const Registration& r) {
  const Sensor& s = w.sensors()[static_cast<std::size_t>(r.sensor)];
  builder b(w, idLow(r.slot, kRegisterTrace, r.sensor, r.index));
  // The root is a fixed 340 ms. Under it come the 401 challenge at +2 ms and the retry at +290 ms,
  // whose reason is OK only for code 200 and Forbidden otherwise. The retry ends at +335 ms,
  // inside the root.
  b.span("voip.register", kSip, r.start, 340 * kMs,
         {{"voip.register.aor", r.aor},
          {"voip.register.contact_ip", r.contact},
          {"voip.register.user_agent", r.userAgent},
          {"voip.register.expires_s", r.expires},
          {"voip.register.auth_failed", r.authFailed},
          {"voip.register.response_code", r.code},
          {"voip.register.reason", r.reason},
          {"sensor.ip", s.ip},
          {"operation_id", s.tenant}});
  const Span root = b.root();
  b.span("voip.register.transaction", kSip, r.start + 2 * kMs, 30 * kMs,
         {{"sip.response_code", 401}, {"sip.reason", "Unauthorized"}}, &root);
  b.span("voip.register.transaction", kSip, r.start + 290 * kMs, 45 * kMs,
         {{"sip.response_code", r.code}, {"sip.reason", r.code == 200 ? "OK" : "Forbidden"}},
         &root);
  return b.take();
}

Trace keepaliveTrace(const World& w, const Keepalive& p) {
  const Sensor& s = w.sensors()[static_cast<std::size_t>(p.sensor)];
  // The index is always 0: World::slot makes at most one keep-alive per sensor and slot, and find
  // matches probes by sensor alone.
  builder b(w, idLow(p.slot, kProbeTrace, p.sensor, 0));
  std::vector<Tag> tags = {{"keepalive.from", "sip:tapwire@" + s.ip},
                           {"keepalive.to", "sip:" + s.carrierDomain},
                           {"keepalive.result", p.result}};
  // The RTT is tagged only on success, and the response code only when it is nonzero.
  if (p.result == "success") tags.push_back({"keepalive.rtt_ms", p.rttMs});
  if (p.code != 0) tags.push_back({"sip.response_code", p.code});
  tags.push_back({"sensor.ip", s.ip});
  tags.push_back({"operation_id", s.tenant});
  // The span lasts the measured RTT on success, 5 s on timeout and 25 ms for an error reply.
  // Example: an RTT of 12.5 ms gives 12,500 µs.
  const Micros duration = p.result == "success"   ? static_cast<Micros>(p.rttMs * kMs)
                          : p.result == "timeout" ? 5 * kSecond
                                                  : 25 * kMs;
  b.span("voip.keepalive", kSip, p.start, duration, std::move(tags));
  return b.take();
}

Trace alertTrace(const World& w, const FraudAlert& a) {
  const Sensor& s = w.sensors()[static_cast<std::size_t>(a.sensor)];
  builder b(w, idLow(a.slot, kAlertTrace, a.sensor, a.index));
  // An alert is a single 1 µs span at the instant it was raised.
  b.span("voip.fraud.alert", kSip, a.at, 1,
         {{"voip.fraud.rule", a.rule},
          {"voip.fraud.key", a.key},
          {"voip.fraud.value", a.value},
          {"voip.fraud.threshold", a.threshold},
          {"voip.fraud.window_s", static_cast<std::int64_t>(a.windowS)},
          {"sensor.ip", s.ip},
          {"operation_id", s.tenant}});
  return b.take();
}

Micros wallClock() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

WorldSource::WorldSource(const World& world, std::function<Micros()> clock)
    : world_(world), clock_(std::move(clock)) {}

// Only these two service names appear in the traces made above.
std::vector<std::string> WorldSource::services() const { return {kRtp, kSip}; }

std::vector<std::string> WorldSource::operations(std::string_view service) const {
  // Every name the trace makers above use, whether or not its traces have happened yet.
  if (service == kSip)
    return {
        "voip.call",      "voip.call.sip.request", "voip.call.sip.response",   "voip.fraud.alert",
        "voip.keepalive", "voip.register",         "voip.register.transaction"};
  if (service == kRtp) return {"voip.rtp.stream"};
  return {};
}

namespace {

// Rebuilds all traces of slot k from scratch, in the order calls, registrations, keep-alives,
// alerts. A slot before the history yields none, because World::slot returns no events there.
std::vector<Trace> slotTraces(const World& w, std::int64_t k) {
  const SlotEvents ev = w.slot(k);
  std::vector<Trace> out;
  out.reserve(ev.calls.size() + ev.registrations.size() + ev.keepalives.size() + ev.alerts.size());
  for (const Call& c : ev.calls) out.push_back(callTrace(w, c));
  for (const Registration& r : ev.registrations) out.push_back(registrationTrace(w, r));
  for (const Keepalive& p : ev.keepalives) out.push_back(keepaliveTrace(w, p));
  for (const FraudAlert& a : ev.alerts) out.push_back(alertTrace(w, a));
  return out;
}

}  // namespace

void WorldSource::newestFirst(tracestore::Micros latest,
                              const std::function<bool(const Trace&)>& visit) const {
  const Micros now = clock_();
  // Nothing later than the clock is offered, even if the caller asks for a later latest.
  const Micros upper = std::min(latest, now);
  const std::int64_t first = world_.historyStart() / kSlot;
  // Slots are taken from the one holding upper down to the first slot of the history. The walk
  // ends when the history runs out or when visit returns false.
  for (std::int64_t k = upper / kSlot; k >= first; --k) {
    std::vector<Trace> traces = slotTraces(world_, k);
    // Drops traces that start after upper and those still running at now. The running ones appear
    // on a later call, once their last span has ended.
    std::erase_if(traces, [&](const Trace& t) { return t.start() > upper || traceEnd(t) > now; });
    // Orders traces newest first within the slot. The sort is stable, so traces with equal starts
    // keep the calls, registrations, probes, alerts order.
    std::stable_sort(traces.begin(), traces.end(),
                     [](const Trace& a, const Trace& b) { return a.start() > b.start(); });
    for (const Trace& t : traces)
      if (!visit(t)) return;
  }
}

std::optional<Trace> WorldSource::find(std::string_view id) const {
  // Only 32-character IDs whose first half matches this world's are accepted; any other ID finds
  // nothing.
  if (id.size() != 32 || id.substr(0, 16) != hex16(idHigh(world_))) return std::nullopt;
  std::uint64_t low = 0;
  // Reads the low half as lowercase hex, the form hex16 writes.
  for (char ch : id.substr(16))
    low = low * 16 + static_cast<std::uint64_t>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
  // Splits out the fields with the shifts and masks idLow used.
  const auto slot = static_cast<std::int64_t>(low >> 20);
  const auto k = static_cast<kind>((low >> 16) & 0xf);
  const int sensor = static_cast<int>((low >> 12) & 0xf);
  const int index = static_cast<int>(low & 0xfff);
  // Regenerates only that one slot. A kind value outside the four cases matches nothing and leaves
  // the result empty.
  const SlotEvents ev = world_.slot(slot);
  std::optional<Trace> out;
  switch (k) {
    case kCallTrace:
      for (const Call& c : ev.calls)
        if (c.sensor == sensor && c.index == index) out = callTrace(world_, c);
      break;
    case kRegisterTrace:
      for (const Registration& r : ev.registrations)
        if (r.sensor == sensor && r.index == index) out = registrationTrace(world_, r);
      break;
    case kProbeTrace:
      for (const Keepalive& p : ev.keepalives)
        if (p.sensor == sensor) out = keepaliveTrace(world_, p);
      break;
    case kAlertTrace:
      for (const FraudAlert& a : ev.alerts)
        if (a.sensor == sensor && a.index == index) out = alertTrace(world_, a);
      break;
  }
  if (out && traceEnd(*out) > clock_()) return std::nullopt;  // still running: not reported yet
  return out;
}

std::string WorldSource::answerText(const Trace& trace) const {
  // Renders the trace as JSON with this source's process tags.
  return tracestore::traceJSON(trace, processTags_).dump();
}

}  // namespace simulator
