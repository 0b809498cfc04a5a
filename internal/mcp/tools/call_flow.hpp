#pragma once

// The get_call_flow tool: one call's trace read as a VoIP engineer reads it. The SIP ladder as
// a Mermaid sequence diagram and as a compact list, the call's timings, its outcome, its RTP
// streams, and observations drawn by fixed rules, instead of the raw span tree.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/mcp/tools/jaeger.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "lib/base/error.hpp"
#include "lib/mcpserver/server.hpp"
#include "lib/record/record.hpp"

namespace tapwire::tools {

// Gaps between two messages at least this long get a note in the diagram.
inline constexpr std::int64_t kLongGapMs = 2'000;

// The fixed thresholds of the findings. A stream counts as silent above the ratio the sensors'
// one-way audio counter uses.
inline constexpr double kSilentRatio = 0.95;
inline constexpr double kLowMOS = 3.1;
inline constexpr double kSlowPDDSeconds = 5;

struct GetCallFlowInput {
  static constexpr std::string_view kName = "GetCallFlowInput";

  std::string TraceID;

  static constexpr auto fields() {
    return std::tuple{
        record::bounded(record::field("trace_id", &GetCallFlowInput::TraceID,
                                      "Trace ID (hex string) of a call, e.g. from search_traces"))};
  }
};

// In seconds, to the millisecond: measured between messages, else the root span's tags.
struct CallTimings {
  static constexpr std::string_view kName = "CallTimings";

  std::optional<double> PddS;        // first INVITE to the first 18x
  std::optional<double> AnswerS;     // first INVITE to its 2xx
  std::optional<double> RingS;       // first INVITE to its final answer (voip.call.ring_time_s)
  std::optional<double> ConnectedS;  // 2xx to BYE (voip.call.connect_duration_s)

  static constexpr auto fields() {
    using record::omitEmpty;
    using T = CallTimings;
    return std::tuple{omitEmpty("pdd_s", &T::PddS), omitEmpty("answer_s", &T::AnswerS),
                      omitEmpty("ring_s", &T::RingS), omitEmpty("connected_s", &T::ConnectedS)};
  }
};

struct CallOutcome {
  static constexpr std::string_view kName = "CallOutcome";

  std::string FinalResponse;     // "486 Busy Here"
  std::string State;             // voip.call.state
  std::string TerminationCause;  // voip.sip.termination_cause
  std::string HungUp;            // caller or callee

  static constexpr auto fields() {
    using record::omitEmpty;
    using O = CallOutcome;
    return std::tuple{omitEmpty("final_response", &O::FinalResponse), omitEmpty("state", &O::State),
                      omitEmpty("termination_cause", &O::TerminationCause),
                      omitEmpty("hung_up", &O::HungUp)};
  }
};

// One RTP stream; side a is the caller's, b the callee's.
struct MediaStream {
  static constexpr std::string_view kName = "MediaStream";

  std::string Side;
  std::string Codec;
  std::optional<double> Mos;
  std::optional<double> JitterMs;
  std::optional<double> LossPct;
  std::optional<double> SilenceRatio;

  static constexpr auto fields() {
    using record::omitEmpty;
    using S = MediaStream;
    return std::tuple{
        omitEmpty("side", &S::Side),        omitEmpty("codec", &S::Codec),
        omitEmpty("mos", &S::Mos),          omitEmpty("jitter_ms", &S::JitterMs),
        omitEmpty("loss_pct", &S::LossPct), omitEmpty("silence_ratio", &S::SilenceRatio)};
  }
};

struct GetCallFlowResult {
  static constexpr std::string_view kName = "GetCallFlowResult";

  // Participants A (the caller) and B (the callee), named by the From and To of the first
  // INVITE as user@host (else by the call's numbers); one arrow per message.
  std::string Diagram;
  // One text per SIP message, "offset_ms dir label": "0 a→b INVITE", "800 b→a 180 Ringing",
  // "93415 b→a 200 OK (BYE)". dir is a→b (caller to callee) or b→a; a response to anything
  // but INVITE names the method it answers.
  std::vector<std::string> Messages;
  std::int64_t MessagesOmitted = 0;  // left out between the head and the tail
  std::optional<CallTimings> Timings;
  std::optional<CallOutcome> Outcome;
  std::vector<MediaStream> Media;
  std::int64_t MediaOmitted = 0;
  std::vector<std::string> Findings;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    using R = GetCallFlowResult;
    return std::tuple{omitEmpty("diagram", &R::Diagram),
                      omitEmpty("messages", &R::Messages),
                      omitEmpty("messages_omitted", &R::MessagesOmitted),
                      omitEmpty("timings", &R::Timings),
                      omitEmpty("outcome", &R::Outcome),
                      omitEmpty("media", &R::Media),
                      omitEmpty("media_omitted", &R::MediaOmitted),
                      omitEmpty("findings", &R::Findings)};
  }
};

// The call of one trace, from its voip.call span (the first in the tree that get_trace
// shows, a root preferred) and that span's children there; repeated span IDs and parent
// loops are taken as the tree takes them, and a span listed twice by the store (same ID,
// operation and start) counts once. maxMessages (0: no bound) bounds the messages and the
// streams written; findings and timings always see them all. A trace without a voip.call
// span fails with a text that says what the trace holds. An answer whose text would run past
// answerBudget bytes (0: no bound) keeps fewer messages and streams, head and tail as
// maxMessages does, the most that fit; messages_omitted and media_omitted count the rest.
base::Result<GetCallFlowResult> callFlow(std::string_view traceID,
                                         const std::vector<jaegerclient::RawSpan>& spans,
                                         std::uint32_t maxMessages = kDefaultCallFlowMaxMessages,
                                         std::size_t answerBudget = 0);

// A text from a span made safe for a client to show, in one line of the Mermaid sequence
// diagram as in the messages, outcome, media and findings, which a client may render as
// Markdown or HTML: only letters, digits, spaces and harmless punctuation are kept (never ";",
// "#", "%", ":", "&", quotes, angle brackets, tabs, line breaks or Unicode line and direction
// controls), runs of anything else become one space, and the text is cut to at most maxBytes
// on a character boundary, "..." marking the cut.
std::string spanText(std::string_view text, std::size_t maxBytes);

// Registers get_call_flow. client is null when no trace store address is configured: the tool
// is still listed, and every call fails with "jaeger: MCP_JAEGER_ADDR not configured".
// answerBudget bounds the bytes of its answer's text (0: no bound).
void AddGetCallFlowTool(mcpserver::Server& server,
                        std::shared_ptr<const jaegerclient::Client> client,
                        std::uint32_t maxMessages = kDefaultCallFlowMaxMessages,
                        std::size_t answerBudget = 0);

}  // namespace tapwire::tools
