#pragma once

// The search_traces tool: its input and result records, the search procedure and its
// registration. The search lists services when none is named, runs the server-side number phase
// and the backward-paging general scan (trace_scan.hpp), filters and orders the summaries
// (trace_summary.hpp) and writes the marker from which the caller's next page starts.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "internal/mcp/tools/store_budget.hpp"
#include "internal/mcp/tools/trace_coverage.hpp"
#include "internal/mcp/tools/trace_summary.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "lib/base/error.hpp"
#include "lib/mcpserver/server.hpp"
#include "lib/record/record.hpp"

namespace tapwire::tools {

class TraceHints;

// The arguments of search_traces. Every member but Limit is optional because a member that was
// sent, even as "" or 0, means something different from one that was not: an empty tapwire
// searches one unnamed service, an empty number matches in its own way, a threshold of 0 still
// filters. Limit 0 or below means 20.
struct SearchTracesInput {
  static constexpr std::string_view kName = "SearchTracesInput";

  std::optional<std::string> Tapwire;
  std::optional<std::string> Operation;
  std::optional<std::string> OperationID;
  std::optional<std::map<std::string, std::string>> Tags;
  std::optional<std::string> Number;
  std::optional<std::string> MatchMode;
  std::optional<std::string> Start;
  std::optional<std::string> End;
  std::int64_t Limit = 0;
  std::optional<std::string> OrderBy;
  std::optional<std::string> OrderDir;
  std::optional<double> DurationGtS;
  std::optional<double> DurationLtS;
  std::optional<double> MosLt;
  std::optional<double> MosGt;
  std::optional<double> SilenceGt;
  std::optional<double> SilenceLt;

  static constexpr auto fields() {
    using record::bounded, record::omitEmpty;
    using I = SearchTracesInput;
    return std::tuple{
        bounded(
            omitEmpty("tapwire", &I::Tapwire,
                      "Service name to filter (e.g. tapwire-sip). Call list_trace_tags to discover "
                      "available names. If omitted, searches all tapwires.")),
        bounded(omitEmpty("operation", &I::Operation,
                          "Span operation NAME to filter (e.g. voip.call) — NOT the tenant. Call "
                          "list_trace_tags to discover available operations.")),
        bounded(
            omitEmpty("operation_id", &I::OperationID,
                      "Operation/tenant id to scope the search to one operation (matches the "
                      "operation_id span tag, exact server-side). Use this to avoid mixing tenants "
                      "that share the datastore. Empty/omitted searches all operations.")),
        bounded(
            omitEmpty("tags", &I::Tags,
                      "Key-value tag filters, matched exactly server-side (e.g. "
                      "{'voip.call.state':'failed'}). Use empty string to match tag existence.")),
        bounded(omitEmpty(
            "number", &I::Number,
            "Phone number to match against either caller or callee (voip.caller.number / "
            "voip.callee.number), filtered client-side. Use with match_mode='suffix' to "
            "find a number carrying a tech prefix (e.g. number='1115551234' matches dialed "
            "'9011115551234').")),
        omitEmpty("match_mode", &I::MatchMode,
                  "How to match 'number': 'exact', 'suffix', or 'contains'. Defaults to 'suffix' "
                  "(ideal for tech prefixes)."),
        omitEmpty("start", &I::Start,
                  "Start time: RFC3339, Unix seconds, or relative (e.g. '-1h', 'now-30m')"),
        omitEmpty("end", &I::End,
                  "End time: RFC3339, Unix seconds, or relative (e.g. 'now', '-10m')"),
        omitEmpty("limit", &I::Limit,
                  "Maximum number of traces to return after filtering. Defaults to 20."),
        omitEmpty("order_by", &I::OrderBy,
                  "Sort field: 'duration', 'mos', 'start_time'. Unsorted by default."),
        omitEmpty("order_dir", &I::OrderDir,
                  "Sort direction: 'asc' or 'desc'. Defaults to 'desc'."),
        omitEmpty("duration_gt_s", &I::DurationGtS,
                  "Only return traces with duration > N seconds."),
        omitEmpty("duration_lt_s", &I::DurationLtS,
                  "Only return traces with duration < N seconds."),
        omitEmpty("mos_lt", &I::MosLt,
                  "Only return traces where minimum RTP MOS < threshold (e.g. 3.5 for poor "
                  "quality calls)."),
        omitEmpty("mos_gt", &I::MosGt, "Only return traces where minimum RTP MOS > threshold."),
        omitEmpty("silence_gt", &I::SilenceGt,
                  "Only return traces where maximum RTP silence_ratio > threshold (e.g. 0.8 for "
                  "muted streams)."),
        omitEmpty("silence_lt", &I::SilenceLt,
                  "Only return traces where maximum RTP silence_ratio < threshold."),
    };
  }
};

// The answer of search_traces. Traces is null on the wire when nothing matched. NextEnd and
// HasMore are set together: pass NextEnd back as "end", with the other arguments unchanged, to
// read the next older page.
struct SearchTracesResult {
  static constexpr std::string_view kName = "SearchTracesResult";

  std::optional<std::vector<TraceSummary>> Traces;
  std::string NextEnd;
  bool HasMore = false;
  // Set when the scan stopped before the window's start with fewer matches than the limit, or
  // ranked only part of the window: a short or empty page then does not mean "no more".
  std::optional<ScanCoverage> Covered;
  // Set when the store request budget left services unsearched, or with Covered.
  std::string Note;
  // Set only on an empty answer: which named tapwire, operation or operation_id the store does
  // not know, with the near matches it does.
  std::string Hint;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    using R = SearchTracesResult;
    return std::tuple{
        field("traces", &R::Traces),        omitEmpty("next_end", &R::NextEnd),
        omitEmpty("has_more", &R::HasMore), omitEmpty("covered", &R::Covered),
        omitEmpty("note", &R::Note),        omitEmpty("hint", &R::Hint),
    };
  }
};

// Runs one search against the trace store; every request goes out under stop, one after
// another. scanBudget bounds the traces the general scan reads (0 counts as 500), maxRequests
// the store requests (0: no bound): a search over every service reads as many services as
// fit it, in the store's order, and says so in note, and the general scan stops paging when
// the next page would not fit (has_more and next_end then say where to go on). Errors are
// "start: …" and "end: …" for time expressions, and the client's own errors unchanged.
//
// Without order_by, a caller who follows next_end until has_more is false sees every matching
// trace of the window at least once. A trace's start here is its earliest span's, as the store
// orders and cuts its answers. When the matches outnumber the limit the page keeps the newest
// and next_end lies just below the oldest kept; next_end never lies below a trace that the
// scans left unread; where a trace left out shares its start with one read, next_end is that
// start itself (the store's end is inclusive) and the page leaves the matches of that start to
// the next page. next_end keeps its fraction of a second (parseTime reads it back). Each
// general scan request asks the store for one trace more than the page reads, so has_more
// means that more traces exist. With order_by the page holds the first matches in that order
// and next_end marks the end of the part of the window not yet read, so matches sorted past
// the limit are not offered again; matches that start at next_end or before are left to the
// next page, which reads them again, so that no trace comes on two pages.
//
// An answer whose text would run past answerBudget bytes (0: no bound) is cut at whole traces,
// at least one kept, with a note: an unsorted page keeps its newest traces and next_end moves
// up to just below them, as the limit does; a sorted page keeps its best ones. An empty answer
// that read its whole window carries hint, worked out by hints (shared and remembered between
// calls); none without hints. A sorted search reads up to rankBudget traces instead of
// scanBudget (0: scanBudget too): a ranking of part of the window answers "the worst" wrongly,
// while a filtered search that stops early loses nothing, as it pages on.
base::Result<SearchTracesResult> searchTracesImpl(
    std::stop_token stop, const jaegerclient::Client& client, std::uint32_t scanBudget,
    const SearchTracesInput& input, std::uint32_t maxRequests = kDefaultStoreRequestsPerCall,
    std::size_t answerBudget = 0, TraceHints* hints = nullptr, std::uint32_t rankBudget = 0);

// Registers search_traces. client is null when no trace store address is configured: the tool
// is still listed, and every call fails with "jaeger: MCP_JAEGER_ADDR not configured" before
// any request. scanBudget is the effective budget (0 counts as 500); maxRequests bounds the
// store requests of one call (0: no bound), answerBudget the bytes of its answer's text (0: no
// bound), rankBudget the traces a sorted search reads (0: scanBudget).
void AddSearchTracesTool(mcpserver::Server& server,
                         std::shared_ptr<const jaegerclient::Client> client,
                         std::uint32_t scanBudget, std::uint32_t maxRequests,
                         std::size_t answerBudget = 0, std::uint32_t rankBudget = 0);

}  // namespace tapwire::tools
