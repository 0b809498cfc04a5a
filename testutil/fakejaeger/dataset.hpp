#pragma once

// The deterministic VoIP dataset that the trace tests, the benches and fake-jaeger serve, and a
// generator of very large traces. The trace model and the server are the demo's trace store;
// their names are brought in here so that tests can say fakejaeger:: for everything.

#include <string_view>

#include "demo/tracestore/trace.hpp"

namespace fakejaeger {

using tracestore::Dataset;
using tracestore::filterText;
using tracestore::Instant;
using tracestore::Log;
using tracestore::Micros;
using tracestore::micros;
using tracestore::ProcessTags;
using tracestore::Ref;
using tracestore::Source;
using tracestore::Span;
using tracestore::Tag;
using tracestore::Trace;
using tracestore::traceJSON;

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
