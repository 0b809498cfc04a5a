#pragma once

// The scans behind search_traces. The trace store searches one service at a time and matches
// tags only exactly, so a search across services, by a number with tech prefixes or by
// thresholds is answered by scans: one page over every service, a server-side number phase,
// and a general scan that walks the window backwards page by page. Every request goes out
// through the client, one after another, under the call's stop token; all state belongs to the
// one call.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/mcp/tools/store_budget.hpp"
#include "internal/mcp/tools/timeexpr.hpp"
#include "internal/mcp/tools/trace_summary.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "lib/base/error.hpp"

namespace tapwire::tools {

// What every scan of one search reads. The referenced objects outlive the scan.
struct ScanParams {
  const jaegerclient::Client& client;
  const std::vector<std::string>& services;  // in order; "" is sent without a service
  const SearchTracesInput& input;            // operation, operation_id, tags, number, filters
  std::optional<Instant> start;              // absent: the store's own look-back
  std::optional<Instant> end;                // absent: the store's own "now"
  std::int64_t fetchSize = 0;                // the limit of every request
  std::int64_t scanBudget = 0;               // traces the general scan may read
  std::int64_t resultLimit = 0;              // matches wanted
  // The call's store requests; the first page's are taken before the scans start, a further
  // page's when the general scan turns to it. Null: no bound.
  StoreBudget* budget = nullptr;
};

// The requests the scans make per service for the number phase and the general scan's first
// page: one, and two more for each number candidate (as caller and as callee).
std::uint64_t requestsPerService(const SearchTracesInput& input);

// The tags every request carries: input's tags, with "operation_id" replaced by input's
// operation_id when that is present and not empty.
std::map<std::string, std::string> requestTags(const SearchTracesInput& input);

// One page over every service.
struct ScanPage {
  std::vector<TraceSummary> summaries;  // services in order, each in the store's order
  // True when some service holds more traces in the window than the page read.
  bool hasMore = false;
  // Where the next window ends (the store's end is inclusive): every trace of this window that
  // starts later has been read. For a service that holds more, that is just below the oldest
  // start read, or that start itself when the next older trace shares it (more may, too),
  // unless every trace read shares it, as ending there again would read the same traces. Over
  // several services the latest such end wins: a service that holds no more gave all it had.
  // Unset when no such service returned a trace with a known start.
  std::optional<Instant> nextEnd;
};

// Reads one page: for each service, the newest fetchSize traces of the window that ends at
// windowEnd (params.end is not read). Each request asks for one trace more, which tells whether
// the service holds more and is not part of the page. The first failing request fails the page.
base::Result<ScanPage> scanTapwires(std::stop_token stop, const ScanParams& params,
                                    std::optional<Instant> windowEnd);

// Asks the store directly for traces whose caller or callee tag equals the number, and, for a
// number of 3 characters or more that begins with "55", the number without that prefix: each
// candidate as caller on every service, then as callee on every service. nullopt when input has
// no number.
struct NumberScan {
  std::map<std::string, TraceSummary> summaries;  // by trace ID; a later answer replaces one
  bool full = false;  // some answer held fetchSize traces, so the store may hold more
};
base::Result<std::optional<NumberScan>> scanNumberServerSide(std::stop_token stop,
                                                             const ScanParams& params);

// Appends the candidates that pass every filter and are not in seen, marking them seen. A
// candidate that fails the filters is not marked.
void collectMatches(std::vector<TraceSummary>& matches, std::unordered_set<std::string>& seen,
                    std::vector<TraceSummary> candidates, const SearchTracesInput& input);

struct GeneralScan {
  std::vector<TraceSummary> matches;
  bool hasMore = false;            // the last page read was full somewhere
  std::optional<Instant> nextEnd;  // of the last page that had one
  std::uint64_t tracesRead = 0;    // traces the pages held, repeats included
};

// Reads pages backwards from params.end, collecting matches. Without client-side filters
// (number or a threshold) or order_by it reads one page. With them it goes on while pages come
// back full, the matches stay below the result limit (not checked with order_by, which ranks
// every trace read), the traces read stay below the budget (tested
// after each page, so up to one page more is read), the store request budget has room for a
// page more, and the page's next window end lies after params.start and before the window end
// just read.
base::Result<GeneralScan> autoPagedGeneralScan(std::stop_token stop,
                                               std::unordered_set<std::string>& seen,
                                               std::vector<TraceSummary> matches,
                                               const ScanParams& params);

}  // namespace tapwire::tools
