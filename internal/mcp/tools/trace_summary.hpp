#pragma once

// The reduction of a trace to the one flat summary that search_traces returns, and the work the
// trace store cannot do on its side: phone number matching across tech prefixes, thresholds on
// duration, MOS and silence, sorting, and how many traces to ask each service for. Pure
// functions without state; safe to call concurrently.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/mcp/tools/timeexpr.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "lib/record/record.hpp"

namespace tapwire::tools {

struct SearchTracesInput;  // trace_search.hpp

// What an investigator looks at first in one trace. Texts come from the root span (service,
// operation, start, duration), from the call span's tags (the first "voip.call" span, else the
// root), from the first INVITE request (trunk) and from the first fraud alert span. MosMin and
// SilenceRatioMax are 0 when the trace has no such value.
struct TraceSummary {
  static constexpr std::string_view kName = "TraceSummary";

  std::string TraceID;
  std::string SIPCallID;
  std::string Tapwire;
  std::string Operation;
  std::string OperationID;
  std::string StartTime;  // time text
  std::string Duration;   // duration text
  double DurationS = 0;
  std::int64_t SpanCount = 0;
  std::string CallState;
  std::string CallerNumber;
  std::string CalleeNumber;
  std::string FinalResponse;
  double MosMin = 0;
  double SilenceRatioMax = 0;
  // Where and how a call ran: the capturing sensor (its id, else its address), the trunk (the
  // domain the first INVITE was addressed to) and the termination cause. Empty when absent.
  std::string Sensor;
  std::string Trunk;
  std::string TerminationCause;
  // What a fraud alert (the first "voip.fraud.alert" span) fired on, as the store wrote them.
  std::string FraudRule;
  std::string FraudKey;
  std::string FraudValue;
  std::string FraudThreshold;

  // The earliest start of any span (kZeroInstant without spans): the instant by which the store
  // orders traces and cuts its answers, so paging goes by it. Not written to the JSON.
  Instant TraceStart = kZeroInstant;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    using S = TraceSummary;
    return std::tuple{
        field("trace_id", &S::TraceID),
        omitEmpty("sip_call_id", &S::SIPCallID),
        field("tapwire", &S::Tapwire),
        field("operation", &S::Operation),
        omitEmpty("operation_id", &S::OperationID),
        field("start_time", &S::StartTime),
        field("duration", &S::Duration),
        omitEmpty("duration_s", &S::DurationS),
        field("span_count", &S::SpanCount),
        omitEmpty("call_state", &S::CallState),
        omitEmpty("caller_number", &S::CallerNumber),
        omitEmpty("callee_number", &S::CalleeNumber),
        omitEmpty("final_response", &S::FinalResponse),
        omitEmpty("mos_min", &S::MosMin),
        omitEmpty("silence_ratio_max", &S::SilenceRatioMax),
        omitEmpty("sensor", &S::Sensor),
        omitEmpty("trunk", &S::Trunk),
        omitEmpty("termination_cause", &S::TerminationCause),
        omitEmpty("fraud_rule", &S::FraudRule),
        omitEmpty("fraud_key", &S::FraudKey),
        omitEmpty("fraud_value", &S::FraudValue),
        omitEmpty("fraud_threshold", &S::FraudThreshold),
    };
  }
};

// The root span: among the spans without a parent and with a duration of 0 or more, the longest;
// on equal durations the later one in the list. Null when no span qualifies.
const jaegerclient::RawSpan* rootSpan(const std::vector<jaegerclient::RawSpan>& spans);

TraceSummary traceToSummary(std::string_view traceID,
                            const std::vector<jaegerclient::RawSpan>& spans);

// Reads a tag text as a finite double: an optional sign, digits with an optional fraction, an
// optional exponent ("4.1", "-.5", "3e-1"). Infinities, NaN, hexadecimal forms, surrounding
// space and values beyond a double's range (1e999) are not numbers; a value too small for a
// double reads as 0.
std::optional<double> parseTagFloat(std::string_view text);

// The MOS of one RTP stream span's tags: the first "rtp.mos_avg" whose text is a number; 0 when
// none is.
double mosFromTags(const std::vector<jaegerclient::Tag>& tags);

// The lowest MOS above 0 over the "voip.rtp.stream" spans; 0 when there is none.
double minMOS(const std::vector<jaegerclient::RawSpan>& spans);

// The highest "rtp.silence_ratio" over every such tag of the "voip.rtp.stream" spans, never
// below 0.
double maxSilenceRatio(const std::vector<jaegerclient::RawSpan>& spans);

// Matches number against the caller or callee number, on the exact bytes. Mode "exact":
// equality; "contains": a substring (the empty number always matches); anything else, "suffix"
// included: on either non-empty side, the shorter text ends the longer one, so "1115551234" and
// "9011115551234" match both ways. An empty number never matches in suffix mode.
bool numberMatches(std::string_view number, std::string_view mode, const TraceSummary& s);

// True when input has no number, else numberMatches with its match_mode (default "suffix").
bool passesNumber(const TraceSummary& s, const SearchTracesInput& input);

// True when s meets every condition that input carries: number, duration_gt_s, duration_lt_s,
// mos_lt (a trace without MOS never passes), mos_gt, silence_gt, silence_lt; all strict.
bool passesFilters(const TraceSummary& s, const SearchTracesInput& input);

// Orders summaries by order_by: "mos" and "duration" as numbers, anything else by the start
// time text. Ascending only for order_dir "asc", and stable; descending is the exact reverse
// of the ascending order, so equal keys come in the reverse of their incoming order. By "mos",
// traces without MOS come after every trace with one in both directions.
void sortSummaries(std::vector<TraceSummary>& summaries, const SearchTracesInput& input);

// How many matches a search returns, and how many traces it asks each service for.
struct FetchPlan {
  std::int64_t resultLimit = 0;
  std::int64_t fetchSize = 0;
};

// The result limit is input's limit, or 20 when not above 0. When client-side work is needed
// (order_by, number or any threshold is present) each request fetches min(budget,
// max(10 × limit, 100)) traces, split over several services as fetch / services + 1; otherwise
// every service is asked for the limit itself.
FetchPlan perTapwireLimit(std::size_t services, std::uint32_t scanBudget,
                          const SearchTracesInput& input);

}  // namespace tapwire::tools
