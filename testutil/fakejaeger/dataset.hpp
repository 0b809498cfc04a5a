#pragma once

// The data a fake Jaeger query service serves: traces in the store's own terms (services,
// microsecond times, typed tag values), and the deterministic VoIP dataset that tests and the
// demo share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakejaeger {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using Micros = std::int64_t;  // microseconds since the Unix epoch, as the store counts

Micros micros(Instant t);

// A tag or log field. The value keeps its JSON type: strings, integers ("int64"), floats
// ("float64") and booleans ("bool") as the store writes them; null, arrays and objects as
// other producers (or hand-made fixtures) leave them, typed "string".
struct Tag {
  std::string key;
  nlohmann::json value;
};

struct Log {
  Micros timestamp = 0;
  std::vector<Tag> fields;
};

struct Ref {
  std::string refType;  // "CHILD_OF", "FOLLOWS_FROM", or anything a fixture needs
  std::string spanID;
};

struct Span {
  std::string spanID;
  std::string operation;
  std::string service;  // the serviceName of the span's process
  std::vector<Ref> refs;
  Micros start = 0;
  Micros duration = 0;
  std::vector<Tag> tags;
  std::vector<Log> logs;

  // The span with a CHILD_OF reference to parent appended.
  Span childOf(std::string_view parent) &&;
};

struct Trace {
  std::string traceID;
  std::vector<Span> spans;  // served in this order
  std::string label;        // for tests to find the trace by; never served

  // The earliest span start, as the store orders traces; 0 without spans.
  Micros start() const;
};

struct Dataset {
  std::vector<Trace> traces;
  // What /api/services lists, in this order; when empty, the distinct span services sorted.
  std::vector<std::string> services;
  // Process tags by service; search tag filters match them as well as span tags.
  std::map<std::string, std::vector<Tag>> processTags;

  // The trace with this label; ends the test program when there is none (a fixture bug).
  const Trace& byLabel(std::string_view label) const;
  // Every trace whose label starts with prefix, in dataset order.
  std::vector<const Trace*> withLabelPrefix(std::string_view prefix) const;
};

using ProcessTags = std::map<std::string, std::vector<Tag>>;

// Source is where a server's traces come from: a fixed Dataset, or a generator that makes
// them on demand (the demo's simulator, whose traces are too many to hold). Its methods are
// called from the server's thread and must be safe to call while other threads use it.
class Source {
 public:
  virtual ~Source() = default;
  // What /api/services lists, in order.
  virtual std::vector<std::string> services() const = 0;
  // Process tags by service; search tag filters match them as well as span tags.
  virtual const ProcessTags& processTags() const = 0;
  // Calls visit with the traces whose start (earliest span) is at most latest, newest first,
  // until visit returns false or no trace is left.
  virtual void newestFirst(Micros latest, const std::function<bool(const Trace&)>& visit) const = 0;
  // How long after its trace's start a span may start: a search looks this far back before
  // its own start for traces with a span inside it.
  virtual Micros maxSpanOffset() const = 0;
  // The trace with this ID, given in lower-case hex without leading zeros.
  virtual std::optional<Trace> find(std::string_view normalID) const = 0;
  // The trace as the API writes it (traceJSON), as text.
  virtual std::string answerText(const Trace& trace) const = 0;
};

// The trace as Jaeger's API writes it, members in its order: traceID, spans (with processID,
// references carrying the trace's own ID, typed tags, logs), processes numbered p1, p2, ...
// by first use, warnings.
nlohmann::ordered_json traceJSON(const Trace& trace, const ProcessTags& processTags);
nlohmann::ordered_json traceJSON(const Trace& trace, const Dataset& dataset);

// The text a tag value is compared as in a search filter: strings as they are, integers in
// decimal, floats in their shortest form, booleans as true/false, anything else as its JSON.
std::string filterText(const nlohmann::json& value);

// The VoIP dataset, every time given relative to now (taken down to the whole second, so the
// fractions below are exact). Services: jaeger-query (the store's own), tapwire-fraud,
// tapwire-rtp, tapwire-sip. Labelled traces, all within the last hour:
//   call.answered    tapwire-sip voip.call, caller 5511987654321, callee 1115551234,
//                    operation_id op-alpha, state completed, final response 200 (a number),
//                    duration 93.5 s; INVITE/BYE request and 180/200 response children,
//                    two tapwire-rtp voip.rtp.stream children (MOS 4.1 and 3.9, silence 0.02
//                    and 0.85); starts 20 min ago + 0.25 s
//   call.prefixed    caller 9011115551234 (tech prefix), callee 4420794600, op-beta, failed,
//                    final response "486", no RTP
//   call.poor        caller 11987654321, callee 5551234 as a JSON number, MOS texts "x",
//                    2.8 and 3.2, silence 0.4; state completed
//   call.odd_values  callee null, codec array ["PCMU","PCMA"], carrier object, cancelled;
//                    the root also carries a=1 then a=2, logs with and without fields
//   call.follows     a child that only FOLLOWS_FROM the root (so a root of its own) and one
//                    with [FOLLOWS_FROM, CHILD_OF root]
//   call.orphaned    its root was never stored: every span names a parent, one is missing
//   keepalive.twin   two parentless voip.keepalive spans of equal duration
//   register.ok      voip.register (expires 3600, auth_failed false) with 401 and 200
//                    voip.register.transaction children
//   register.failed  auth_failed true, response 403
//   keepalive.N      N = 0..2, tapwire-sip voip.keepalive, rtt_ms 12.5 + N
//   fraud.rcc        tapwire-fraud voip.fraud.alert, key 5511987654321, value 42
//   fraud.hfr        high_failure_rate on 10.1.0.11
//   case.tag         caller under the key "Voip.Caller.Number" (case differs)
//   jaeger.self      jaeger-query "/api/traces"
// and the busy window: kBusyTraces calls labelled busy.N (N = 0 … kBusyTraces-1), newest
// first, in the hour that ends 2 h before now. Each is a tapwire-sip voip.call with one
// tapwire-rtp voip.rtp.stream child; starts fall kBusyStepMillis apart with fractions of a
// second, and every tenth shares its start with the one before it. Their MOS runs
// 1.5 … 4.4 (busy.N has 1.5 + (N % 30) / 10), so one in ten is below 1.6.
inline constexpr int kBusyTraces = 600;
inline constexpr int kBusyStepMillis = 5'500;
Dataset voipDataset(Instant now);

// One call trace of the given number of spans (at least 1), for measuring and testing how
// very large traces are served: a tapwire-sip voip.call root and spans that fan out ten to a
// parent (span i is the child of span (i - 1) / 10), so the tree is wide near the root and a few
// levels deep. Spans alternate SIP requests and RTP streams with the tags of the dataset's calls;
// every tenth carries a log. Its ID is kLargeTraceID, its label "large", and it starts 30 min
// before now; the same now and count always give the same trace.
inline constexpr std::string_view kLargeTraceID = "1a26e1a26e1a26e10000000000000001";
Trace largeTrace(Instant now, int spans);

// The bounds of the busy window for a dataset made at now: every busy.N start lies within
// [busyStart, busyEnd] and no other trace does.
Instant busyStart(Instant now);
Instant busyEnd(Instant now);

}  // namespace fakejaeger
