#include "internal/mcp/tools/trace_search.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <numeric>
#include <set>
#include <unordered_set>
#include <utility>

#include "internal/mcp/tools/answer_budget.hpp"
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

// The largest count in [1, total] whose answer, as bytesWith(count) measures it, fits room: the
// answer grows with the count. One at least, so that a budget too small for any trace still
// lets the caller page on.
template <class Measure>
std::size_t largestFitting(std::size_t total, std::size_t room, Measure bytesWith) {
  std::size_t fits = 1, over = total;
  while (over - fits > 1) {
    const std::size_t mid = fits + (over - fits) / 2;
    if (bytesWith(mid) <= room)
      fits = mid;
    else
      over = mid;
  }
  return fits;
}

// The count newest of traces (by TraceStart, ties in their order), kept in their order.
std::vector<TraceSummary> newestOf(const std::vector<TraceSummary>& traces, std::size_t count) {
  std::vector<std::size_t> order(traces.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return traces[a].TraceStart > traces[b].TraceStart;
  });
  order.resize(count);
  std::sort(order.begin(), order.end());
  std::vector<TraceSummary> out;
  out.reserve(count);
  for (std::size_t i : order) out.push_back(traces[i]);
  return out;
}

// Cuts an answer that runs past the answer budget at whole traces. An unsorted page pages
// backwards, newest first, so it keeps the newest traces that fit and next_end moves up to just
// below them, exactly as when the limit cuts: the next page starts right after the last trace
// shown, nothing is lost and nothing repeats. A sorted page keeps its best traces; the ones
// ranked after them are dropped as those past the limit are, and the note says so.
void cutToAnswerBudget(SearchTracesResult& out, const SearchTracesInput& input,
                       std::size_t answerBudget) {
  if (answerBudget == 0 || !out.Traces || answerBytes(out) <= answerBudget) return;
  const std::size_t total = out.Traces->size();
  if (total <= 1) return;  // one trace is shown whole, so that paging can go on
  std::vector<TraceSummary> all = std::move(*out.Traces);
  const std::size_t room = answerBudget > kCutNoteRoom ? answerBudget - kCutNoteRoom : 0;
  std::string more;
  if (input.OrderBy) {
    const std::size_t kept = largestFitting(total, room, [&](std::size_t n) {
      out.Traces.emplace(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      return answerBytes(out);
    });
    all.resize(kept);
    out.Traces = std::move(all);
    more = "the answer budget held the first " + std::to_string(kept) + " of " +
           std::to_string(total) +
           " ranked traces, and later pages do not offer the rest: ask for a limit of " +
           std::to_string(kept) + " or less, or narrow by tapwire, operation, tags or time";
  } else {
    const std::size_t kept = largestFitting(total, room, [&](std::size_t n) {
      out.Traces = newestOf(all, n);
      return answerBytes(out);
    });
    std::vector<TraceSummary> page = std::move(all);
    const auto cutEnd = keepNewest(page, kept);
    if (cutEnd) {
      // Matches sharing the start of next_end go to the next page, which reads it again.
      std::erase_if(page, [&](const TraceSummary& s) {
        return s.TraceStart != kZeroInstant && s.TraceStart <= *cutEnd;
      });
      out.NextEnd = timeTextNano(*cutEnd);
      out.HasMore = true;
      if (out.Covered) out.Covered->From = out.NextEnd;
    }
    more = "the answer budget held " + std::to_string(page.size()) + " of " +
           std::to_string(total) + " traces, the newest" +
           (cutEnd ? std::string(": repeat with end=next_end for the older ones") : std::string());
    if (page.empty()) {
      out.Traces.reset();
    } else {
      out.Traces = std::move(page);
    }
  }
  appendNote(out.Note, more);
}

}  // namespace

base::Result<SearchTracesResult> searchTracesImpl(
    std::stop_token stop, const jaegerclient::Client& client, std::uint32_t scanBudget,
    const SearchTracesInput& input, std::uint32_t maxRequests, std::size_t answerBudget,
    TraceHints* hints, std::uint32_t rankBudget) {
  if (scanBudget == 0) scanBudget = kDefaultScanBudget;
  if (input.OrderBy && rankBudget > 0) scanBudget = rankBudget;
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
    // The next page reads everything up to next_end, inclusive, and ranks it anew: matches
    // that start there or earlier (twins of the oldest start read, or traces another service
    // gave from further back) are left to it, so that no trace is offered twice.
    if (hasMore && nextEnd) {
      std::erase_if(matches, [&](const TraceSummary& s) {
        return s.TraceStart != kZeroInstant && s.TraceStart <= *nextEnd;
      });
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
  cutToAnswerBudget(out, input, answerBudget);
  if (!out.Traces && !out.HasMore && hints != nullptr) {
    out.Hint = hints->explain(stop, client, input, *start ? timeText(**start) : "",
                              *end ? timeText(**end) : "", budget, walk->listed);
  }
  return out;
}

void AddSearchTracesTool(mcpserver::Server& server,
                         std::shared_ptr<const jaegerclient::Client> client,
                         std::uint32_t scanBudget, std::uint32_t maxRequests,
                         std::size_t answerBudget, std::uint32_t rankBudget) {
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
      withTraceStore(std::move(client),
                     [scanBudget, maxRequests, answerBudget, hints, rankBudget](
                         const mcpserver::CallContext& ctx, const jaegerclient::Client& store,
                         const SearchTracesInput& in) {
                       return searchTracesImpl(ctx.stop, store, scanBudget, in, maxRequests,
                                               answerBudget, hints.get(), rankBudget);
                     }));
}

}  // namespace tapwire::tools
