#include "internal/mcp/tools/trace_scan.hpp"

#include <chrono>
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

// The number phase: the scan parameters and the request tags, built once.
class numberScanner {
 public:
  explicit numberScanner(const ScanParams& params)
      : params_(params), tags_(requestTags(params.input)) {}

  base::Result<void> scan(std::stop_token stop, std::map<std::string, TraceSummary>& found) const {
    const std::string& number = *params_.input.Number;
    std::vector<std::string> candidates{number};
    if (number.size() >= 3 && number.starts_with("55")) candidates.push_back(number.substr(2));
    for (const std::string& candidate : candidates) {
      for (std::string_view key : kNumberKeys) {
        if (auto got = queryCandidate(stop, key, candidate, found); !got) return got;
      }
    }
    return base::Ok();
  }

  base::Result<void> queryCandidate(std::stop_token stop, std::string_view key,
                                    const std::string& candidate,
                                    std::map<std::string, TraceSummary>& found) const {
    for (const std::string& service : params_.services) {
      auto tags = tags_;
      tags.insert_or_assign(std::string(key), candidate);
      auto traces = params_.client.SearchTraces(
          stop, searchParams(params_, service, std::move(tags), params_.end, params_.fetchSize));
      if (!traces) return std::unexpected(traces.error());
      for (const jaegerclient::Trace& t : *traces) {
        found.insert_or_assign(t.TraceID, traceToSummary(t.TraceID, t.Spans));
      }
    }
    return base::Ok();
  }

 private:
  const ScanParams& params_;
  std::map<std::string, std::string> tags_;
};

}  // namespace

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
    auto got =
        params.client.SearchTraces(stop, searchParams(params, service, tags, windowEnd, ask));
    if (!got) return std::unexpected(got.error());
    std::vector<jaegerclient::Trace>& traces = *got;
    const bool full = std::cmp_greater(traces.size(), params.fetchSize);
    std::optional<Instant> extraStart;
    if (full) {
      for (const jaegerclient::RawSpan& s : traces.back().Spans) {
        if (!extraStart || s.StartTime < *extraStart) extraStart = s.StartTime;
      }
      traces.pop_back();
    }
    std::optional<Instant> oldest, newest;
    page.summaries.reserve(page.summaries.size() + traces.size());
    for (const jaegerclient::Trace& t : traces) {
      TraceSummary s = traceToSummary(t.TraceID, t.Spans);
      if (s.TraceStart != kZeroInstant) {
        if (!oldest || s.TraceStart < *oldest) oldest = s.TraceStart;
        if (!newest || s.TraceStart > *newest) newest = s.TraceStart;
      }
      page.summaries.push_back(std::move(s));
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

base::Result<std::optional<std::map<std::string, TraceSummary>>> scanNumberServerSide(
    std::stop_token stop, const ScanParams& params) {
  if (!params.input.Number) return std::nullopt;
  std::map<std::string, TraceSummary> found;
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
  GeneralScan out;
  std::optional<Instant> windowEnd = params.end;
  std::int64_t read = 0;
  for (;;) {
    auto page = scanTapwires(stop, params, windowEnd);
    if (!page) return std::unexpected(page.error());
    const auto pageSize = static_cast<std::int64_t>(page->summaries.size());
    collectMatches(matches, seen, std::move(page->summaries), params.input);
    out.hasMore = page->hasMore;
    if (page->nextEnd) out.nextEnd = page->nextEnd;

    if (!filtering || !page->hasMore) break;
    if (std::cmp_greater_equal(matches.size(), params.resultLimit)) break;
    read += pageSize;
    if (read >= params.scanBudget) break;
    if (!page->nextEnd) break;
    if (params.start && *page->nextEnd <= *params.start) break;
    // A store that answers outside the window must not keep the walk in place.
    if (windowEnd && *page->nextEnd >= *windowEnd) break;
    windowEnd = page->nextEnd;
  }
  out.matches = std::move(matches);
  return out;
}

}  // namespace tapwire::tools
