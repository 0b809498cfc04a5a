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

constexpr std::int64_t kHintSampleTraces = 100;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance of two short names, case-insensitive.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::string x = lower(a), y = lower(b);
  std::vector<std::size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// The known names that a caller who wrote name probably meant: equal but for case, one
// beginning or ending with the other, or within two edits; at most five, in the given order.
std::vector<std::string> nearMatches(std::string_view name, const std::set<std::string>& known) {
  const std::string want = lower(name);
  std::vector<std::string> out;
  for (const std::string& k : known) {
    const std::string have = lower(k);
    const bool near =
        !want.empty() && (have.find(want) != std::string::npos ||
                          want.find(have) != std::string::npos || editDistance(want, have) <= 2);
    if (near && out.size() < 5) out.push_back(k);
  }
  return out;
}

std::string unknownText(std::string_view what, std::string_view name, std::string_view where,
                        const std::set<std::string>& known) {
  std::string text = "no " + std::string(what) + " " + base::quote(name) + " " + std::string(where);
  const auto near = nearMatches(name, known);
  for (std::size_t i = 0; i < near.size(); ++i) text += (i == 0 ? "; near: " : ", ") + near[i];
  return text;
}

// Explains an empty answer: a tapwire the store does not list, or an operation or operation_id
// absent from the tapwire's recent traces. One or two small store requests; a failing one
// leaves the hint out, as the answer itself stands.
std::string emptyHint(std::stop_token stop, const jaegerclient::Client& client,
                      const SearchTracesInput& input) {
  if (!input.Tapwire || input.Tapwire->empty()) return {};
  auto listed = client.Tapwires(stop);
  if (!listed) return {};
  const std::set<std::string> services(listed->begin(), listed->end());
  if (!services.contains(*input.Tapwire)) {
    return unknownText("tapwire", *input.Tapwire, "in the trace store", services);
  }
  if (!input.Operation && !(input.OperationID && !input.OperationID->empty())) return {};
  std::set<std::string> ops, tenants;
  std::int64_t read = 0;
  auto got = client.SearchTracesEach(stop, {.service = *input.Tapwire, .limit = kHintSampleTraces},
                                     [&](const jaegerclient::Trace& t) {
                                       ++read;
                                       for (const jaegerclient::RawSpan& s : t.Spans) {
                                         ops.insert(s.OperationName);
                                         for (const jaegerclient::Tag& tag : s.Tags) {
                                           if (tag.Key == "operation_id") tenants.insert(tag.Value);
                                         }
                                       }
                                     });
  if (!got) return {};
  const std::string where =
      "in the " + std::to_string(read) + " newest traces of " + *input.Tapwire;
  std::string hint;
  if (input.Operation && !ops.contains(*input.Operation)) {
    hint = unknownText("operation", *input.Operation, where, ops);
  }
  if (input.OperationID && !input.OperationID->empty() && !tenants.contains(*input.OperationID)) {
    if (!hint.empty()) hint += "; ";
    hint += unknownText("operation_id", *input.OperationID, where, tenants);
  }
  return hint;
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
    const SearchTracesInput& input, std::uint32_t maxRequests, std::size_t answerBudget) {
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
  if (!out.Traces && !out.HasMore) out.Hint = emptyHint(stop, client, input);
  return out;
}

void AddSearchTracesTool(mcpserver::Server& server,
                         std::shared_ptr<const jaegerclient::Client> client,
                         std::uint32_t scanBudget, std::uint32_t maxRequests,
                         std::size_t answerBudget) {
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
          std::move(client), [scanBudget, maxRequests, answerBudget](
                                 const mcpserver::CallContext& ctx,
                                 const jaegerclient::Client& store, const SearchTracesInput& in) {
            return searchTracesImpl(ctx.stop, store, scanBudget, in, maxRequests, answerBudget);
          }));
}

}  // namespace tapwire::tools
