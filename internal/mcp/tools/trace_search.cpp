#include "internal/mcp/tools/trace_search.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <numeric>
#include <set>
#include <unordered_set>
#include <utility>

#include "internal/mcp/tools/jaeger.hpp"
#include "internal/mcp/tools/trace_hints.hpp"
#include "internal/mcp/tools/trace_scan.hpp"
#include "lib/base/quote.hpp"

namespace tapwire::tools {

namespace {

using std::chrono::microseconds;

// Keeps the limit newest matches, in the order they were found, and returns where the next
// page must end so that it finds the dropped ones: just below the oldest start kept, or at it
// when a dropped match shares that start (unless every kept match does, as the next page would
// then read the same matches again). Matches without spans count as the oldest of all and
// cannot be paged to.
std::optional<Instant> keepNewest(std::vector<TraceSummary>& matches, std::size_t limit) {
  std::vector<std::size_t> order(matches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return matches[a].TraceStart > matches[b].TraceStart;
  });
  const Instant newestKept = matches[order.front()].TraceStart;
  const Instant oldestKept = matches[order[limit - 1]].TraceStart;
  const Instant newestDropped = matches[order[limit]].TraceStart;
  order.resize(limit);
  std::sort(order.begin(), order.end());
  std::vector<TraceSummary> kept;
  kept.reserve(limit);
  for (std::size_t i : order) kept.push_back(std::move(matches[i]));
  matches = std::move(kept);

  if (oldestKept == kZeroInstant) return std::nullopt;
  if (newestDropped == oldestKept && newestKept > oldestKept) return oldestKept;
  return oldestKept - microseconds(1);
}

void appendNote(std::string& note, std::string_view more) {
  if (!note.empty()) note += "; ";
  note += more;
}

}  // namespace

base::Result<SearchTracesResult> searchTracesImpl(std::stop_token stop,
                                                  const jaegerclient::Client& client,
                                                  std::uint32_t scanBudget,
                                                  const SearchTracesInput& input,
                                                  std::uint32_t maxRequests, TraceHints* hints) {
  if (scanBudget == 0) scanBudget = kDefaultScanBudget;
  auto start = parseTime(input.Start, std::optional<Instant>());
  if (!start) return base::wrap("start", start.error());
  auto end = parseTime(input.End, std::optional<Instant>());
  if (!end) return base::wrap("end", end.error());

  StoreBudget budget(maxRequests);
  auto walk =
      walkServices(stop, client, input.Tapwire, budget, requestsPerService(input), "searched");
  if (!walk) return std::unexpected(walk.error());
  const std::vector<std::string>& services = walk->services;

  const FetchPlan plan = perTapwireLimit(services.size(), scanBudget, input);
  const ScanParams params{.client = client,
                          .services = services,
                          .input = input,
                          .start = *start,
                          .end = *end,
                          .fetchSize = plan.fetchSize,
                          .scanBudget = scanBudget,
                          .resultLimit = plan.resultLimit,
                          .budget = &budget};
  const auto limit = static_cast<std::size_t>(plan.resultLimit);

  std::unordered_set<std::string> seen;
  std::vector<TraceSummary> matches;
  auto byNumber = scanNumberServerSide(stop, params);
  if (!byNumber) return std::unexpected(byNumber.error());
  // An exact number is matched on the same tags the store matches, so a number phase whose
  // answers were all short found every match of the window and no scan can add one.
  bool numberComplete = false;
  if (*byNumber) {
    std::vector<TraceSummary> found;
    found.reserve((*byNumber)->summaries.size());
    for (auto& [id, s] : (*byNumber)->summaries) found.push_back(std::move(s));
    collectMatches(matches, seen, std::move(found), input);
    numberComplete = input.MatchMode == "exact" && !(*byNumber)->full;
  }

  bool hasMore = false;
  bool scanStopped = false;  // the general scan left older traces of the window unread
  std::uint64_t tracesRead = 0;
  std::optional<Instant> nextEnd;
  if (input.OrderBy) {
    // Sorted pages offer the best matches of the window read, not every match: the matches
    // sorted past the limit are dropped and the next page starts below the window read.
    if (!numberComplete && (!input.Number || matches.size() < limit)) {
      auto general = autoPagedGeneralScan(stop, seen, std::move(matches), params);
      if (!general) return std::unexpected(general.error());
      matches = std::move(general->matches);
      hasMore = general->hasMore;
      nextEnd = general->nextEnd;
      scanStopped = general->hasMore;
      tracesRead = general->tracesRead;
    }
    sortSummaries(matches, input);
    if (matches.size() > limit) matches.resize(limit);
  } else {
    // The number phase finds only exact tag values, so even when it fills the page the general
    // scan reads its first page: next_end may not lie below a part of the window that no scan
    // read, or a number written with a tech prefix there would never be offered.
    if (!numberComplete) {
      auto general = autoPagedGeneralScan(stop, seen, std::move(matches), params);
      if (!general) return std::unexpected(general.error());
      matches = std::move(general->matches);
      hasMore = general->hasMore;
      if (hasMore) nextEnd = general->nextEnd;
      scanStopped = general->hasMore && matches.size() < limit;
      tracesRead = general->tracesRead;
    }
    if (matches.size() > limit) {
      hasMore = true;
      const auto cutEnd = keepNewest(matches, limit);
      if (cutEnd && (!nextEnd || *cutEnd > *nextEnd)) nextEnd = cutEnd;
    }
    // The next page reads everything up to next_end, inclusive: the matches that start there
    // or earlier (a service that held no more gave traces older than another's next end) are
    // left to it, so that no trace comes twice.
    if (hasMore && nextEnd) {
      std::erase_if(matches, [&](const TraceSummary& s) {
        return s.TraceStart != kZeroInstant && s.TraceStart <= *nextEnd;
      });
    }
  }

  SearchTracesResult out;
  out.Note = std::move(walk->note);
  if (!matches.empty()) out.Traces = std::move(matches);
  if (hasMore && nextEnd) {
    out.NextEnd = timeTextNano(*nextEnd);
    out.HasMore = true;
    if (scanStopped) {
      const std::string to =
          timeTextNano(*end ? **end : std::chrono::floor<std::chrono::seconds>(wallClock()));
      out.Covered = ScanCoverage{.From = out.NextEnd, .To = to, .TracesRead = tracesRead};
      const std::string read = std::to_string(tracesRead);
      appendNote(out.Note, (input.OrderBy ? "ranked only the newest " : "read only the newest ") +
                               read + " traces of the window (see covered); older ones may " +
                               (input.OrderBy ? "rank higher" : "match") +
                               ": repeat with end=next_end, or narrow by tapwire, operation, "
                               "tags or a later start");
    }
  }
  if (!out.Traces && !out.HasMore && hints != nullptr) {
    out.Hint = hints->explain(stop, client, input, *start ? timeText(**start) : "",
                            *end ? timeText(**end) : "", budget, walk->listed);
  }
  return out;
}

void AddSearchTracesTool(mcpserver::Server& server,
                         std::shared_ptr<const jaegerclient::Client> client,
                         std::uint32_t scanBudget, std::uint32_t maxRequests) {
  auto hints = std::make_shared<TraceHints>();
  mcpserver::AddTool<SearchTracesInput, SearchTracesResult>(
      server,
      {.name = "search_traces",
       .title = "Search traces",
       .annotations = mcpserver::kReadOnlyTool,
       .description =
           "Search traces by tapwire, operation, tags and time range. Use 'number'+'match_mode' "
           "to find a phone number carrying a tech prefix. When has_more=true, repeat with "
           "end=next_end to page backwards. If tapwire is omitted, searches all known tapwires "
           "automatically."},
      withTraceStore(
          std::move(client), [scanBudget, maxRequests, hints](const mcpserver::CallContext& ctx,
                                                              const jaegerclient::Client& store,
                                                              const SearchTracesInput& in) {
            return searchTracesImpl(ctx.stop, store, scanBudget, in, maxRequests, hints.get());
          }));
}

}  // namespace tapwire::tools
