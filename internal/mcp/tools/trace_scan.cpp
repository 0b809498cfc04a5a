#include "internal/mcp/tools/trace_scan.hpp"

#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

#include "internal/mcp/tools/trace_search.hpp"

namespace tapwire::tools {

namespace {

using std::chrono::microseconds;

constexpr std::string_view kNumberKeys[] = {"voip.caller.number", "voip.callee.number"};

constexpr std::int64_t kMaxLimit = std::numeric_limits<std::int64_t>::max();

jaegerclient::SearchParams searchParams(const ScanParams& params, const std::string& service,
                                        std::map<std::string, std::string> tags,
                                        std::optional<Instant> end, std::int64_t limit) {
  return {.service = service,
          .operation = params.input.Operation.value_or(""),
          .tags = std::move(tags),
          .start = params.start,
          .end = end,
          .limit = limit};
}

bool filtersClientSide(const SearchTracesInput& in) {
  return in.Number || in.DurationGtS || in.DurationLtS || in.MosLt || in.MosGt || in.SilenceGt ||
         in.SilenceLt;
}

// The values the number phase asks the store for: the number, and for one that begins with a
// country code 55 the number without it.
std::vector<std::string> numberCandidates(const std::string& number) {
  std::vector<std::string> candidates{number};
  if (number.size() >= 3 && number.starts_with("55")) candidates.push_back(number.substr(2));
  return candidates;
}

// The number phase: the scan parameters and the request tags, built once.
class numberScanner {
 public:
  explicit numberScanner(const ScanParams& params)
      : params_(params), tags_(requestTags(params.input)) {}

  base::Result<void> scan(std::stop_token stop, NumberScan& found) const {
    for (const std::string& candidate : numberCandidates(*params_.input.Number)) {
      for (std::string_view key : kNumberKeys) {
        if (auto got = queryCandidate(stop, key, candidate, found); !got) return got;
      }
    }
    return base::Ok();
  }

  base::Result<void> queryCandidate(std::stop_token stop, std::string_view key,
                                    const std::string& candidate, NumberScan& found) const {
    for (const std::string& service : params_.services) {
      auto tags = tags_;
      tags.insert_or_assign(std::string(key), candidate);
      // Summaries of a failed answer are dropped with the whole call, so they may go in as
      // they come.
      std::int64_t count = 0;
      auto got = params_.client.SearchTracesEach(
          stop, searchParams(params_, service, std::move(tags), params_.end, params_.fetchSize),
          [&](const jaegerclient::Trace& t) {
            found.summaries.insert_or_assign(t.TraceID, traceToSummary(t.TraceID, t.Spans));
            ++count;
          });
      if (!got) return std::unexpected(got.error());
      if (count >= params_.fetchSize) found.full = true;
    }
    return base::Ok();
  }

 private:
  const ScanParams& params_;
  std::map<std::string, std::string> tags_;
};

}  // namespace

std::uint64_t requestsPerService(const SearchTracesInput& input) {
  const std::uint64_t number =
      input.Number ? std::size(kNumberKeys) * numberCandidates(*input.Number).size() : 0;
  return number + 1;
}

std::map<std::string, std::string> requestTags(const SearchTracesInput& input) {
  std::map<std::string, std::string> tags;
  if (input.Tags) tags = *input.Tags;
  if (input.OperationID && !input.OperationID->empty()) {
    tags.insert_or_assign("operation_id", *input.OperationID);
  }
  return tags;
}

base::Result<ScanPage> scanTapwires(std::stop_token stop, const ScanParams& params,
                                    std::optional<Instant> windowEnd) {
  const auto tags = requestTags(params.input);
  // One trace more than the fetch size is asked for and left out of the page: it shows whether
  // the service holds older traces, and whether they may share the oldest start read.
  const std::int64_t ask = params.fetchSize < kMaxLimit ? params.fetchSize + 1 : kMaxLimit;
  ScanPage page;
  for (const std::string& service : params.services) {
    // Traces come one at a time and only their summaries are kept. The last trace is the
    // extra one when the answer is full, so each summary is taken in once the next trace
    // has arrived.
    std::optional<Instant> oldest, newest;
    const std::size_t before = page.summaries.size();
    auto take = [&](TraceSummary s) {
      if (s.TraceStart != kZeroInstant) {
        if (!oldest || s.TraceStart < *oldest) oldest = s.TraceStart;
        if (!newest || s.TraceStart > *newest) newest = s.TraceStart;
      }
      page.summaries.push_back(std::move(s));
    };
    std::int64_t count = 0;
    std::optional<TraceSummary> last;
    std::optional<Instant> lastEarliest;  // the earliest span start of the last trace
    auto got =
        params.client.SearchTracesEach(stop, searchParams(params, service, tags, windowEnd, ask),
                                       [&](const jaegerclient::Trace& t) {
                                         if (last) take(std::move(*last));
                                         last = traceToSummary(t.TraceID, t.Spans);
                                         lastEarliest.reset();
                                         for (const jaegerclient::RawSpan& s : t.Spans) {
                                           if (!lastEarliest || s.StartTime < *lastEarliest)
                                             lastEarliest = s.StartTime;
                                         }
                                         ++count;
                                       });
    if (!got) {
      page.summaries.resize(before);
      return std::unexpected(got.error());
    }
    const bool full = count > params.fetchSize;
    std::optional<Instant> extraStart;
    if (full) {
      extraStart = lastEarliest;
    } else if (last) {
      take(std::move(*last));
    }
    if (!full) continue;
    page.hasMore = true;
    if (!oldest) continue;
    Instant end = *oldest - microseconds(1);
    const bool twins = !extraStart || *extraStart >= *oldest;
    if (twins && *newest > *oldest) end = *oldest;
    if (!page.nextEnd || end > *page.nextEnd) page.nextEnd = end;
  }
  return page;
}

base::Result<std::optional<NumberScan>> scanNumberServerSide(std::stop_token stop,
                                                             const ScanParams& params) {
  if (!params.input.Number) return std::nullopt;
  NumberScan found;
  if (auto got = numberScanner(params).scan(stop, found); !got) {
    return std::unexpected(got.error());
  }
  return found;
}

void collectMatches(std::vector<TraceSummary>& matches, std::unordered_set<std::string>& seen,
                    std::vector<TraceSummary> candidates, const SearchTracesInput& input) {
  for (TraceSummary& s : candidates) {
    if (seen.contains(s.TraceID) || !passesFilters(s, input)) continue;
    seen.insert(s.TraceID);
    matches.push_back(std::move(s));
  }
}

base::Result<GeneralScan> autoPagedGeneralScan(std::stop_token stop,
                                               std::unordered_set<std::string>& seen,
                                               std::vector<TraceSummary> matches,
                                               const ScanParams& params) {
  const bool filtering = filtersClientSide(params.input);
  // A ranking is only as good as the traces it ranks, so a sorted search reads on to its budget
  // rather than stopping at the first page that holds enough matches.
  const bool ranking = params.input.OrderBy.has_value();
  GeneralScan out;
  std::optional<Instant> windowEnd = params.end;
  std::int64_t read = 0;
  for (;;) {
    auto page = scanTapwires(stop, params, windowEnd);
    if (!page) return std::unexpected(page.error());
    const auto pageSize = static_cast<std::int64_t>(page->summaries.size());
    out.tracesRead += static_cast<std::uint64_t>(pageSize);
    collectMatches(matches, seen, std::move(page->summaries), params.input);
    out.hasMore = page->hasMore;
    if (page->nextEnd) out.nextEnd = page->nextEnd;

    if ((!filtering && !ranking) || !page->hasMore) break;
    if (!ranking && std::cmp_greater_equal(matches.size(), params.resultLimit)) break;
    read += pageSize;
    if (read >= params.scanBudget) break;
    if (!page->nextEnd) break;
    if (params.start && *page->nextEnd <= *params.start) break;
    // A store that answers outside the window must not keep the walk in place.
    if (windowEnd && *page->nextEnd >= *windowEnd) break;
    if (params.budget && !params.budget->take(params.services.size())) break;
    windowEnd = page->nextEnd;
  }
  out.matches = std::move(matches);
  return out;
}

}  // namespace tapwire::tools
