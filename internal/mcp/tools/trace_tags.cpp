/*
 * Implements two discovery tools, one listing services with their operations and one listing a
 * tag's distinct values, by sampling up to kTagSampleTraces recent traces per service. A call
 * first resolves the time window, then has walkServices pick the services under a StoreBudget,
 * then runs a per-service collector that searches the store and folds its trace count into one
 * shared TagSample. coverage then turns that sample into the covered member and a note, and
 * cutToAnswerBudget trims the finished answer last. Value collection shares one seen set across
 * services, so each value appears once, in first-seen order.
 */
#include "internal/mcp/tools/trace_tags.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/mcp/tools/answer_budget.hpp"
#include "internal/mcp/tools/jaeger.hpp"
#include "internal/mcp/tools/paging.hpp"

namespace tapwire::tools {
namespace {

// A bound left empty here is not sent with the searches.
struct window {
  std::optional<Instant> start;
  std::optional<Instant> end;
};

// Both bounds are resolved once, before any request, so every service is searched over the
// same window; an absent or empty bound is left to the store.
base::Result<window> resolveWindow(const std::optional<std::string>& start,
                                   const std::optional<std::string>& end) {
  window w;
  // Start is parsed and checked before end, so when both are bad only the start error is returned.
  auto s = parseTime(start ? std::optional<std::string_view>(*start) : std::nullopt, std::nullopt);
  if (!s) return base::wrap("start", s.error());
  auto e = parseTime(end ? std::optional<std::string_view>(*end) : std::nullopt, std::nullopt);
  if (!e) return base::wrap("end", e.error());
  w.start = *s;
  w.end = *e;
  return w;
}

// Counts one service's sample: traces is how many it read, oldest the earliest start of them.
void tally(TagSample& sample, std::int64_t traces, std::optional<Instant> oldest) {
  // Every sample's traces are counted, including short ones, so TracesRead is the total read
  // across services.
  sample.traces += traces;
  // A sample under the limit means the store had no more traces in the window, so it does not
  // narrow what was covered.
  if (traces < kTagSampleTraces || !oldest) return;
  sample.full = true;
  // Keeps the latest of the oldest starts. If service A's 200 traces reach back to 10:00 and B's
  // only to 10:30, from becomes 10:30, the earliest point from which both were read in full.
  if (!sample.from || *oldest > *sample.from) sample.from = oldest;
}

// Reads one trace into the sample's running oldest start.
void noteOldest(std::optional<Instant>& oldest, const jaegerclient::Trace& t) {
  // Looks at every span, including spans of other services, since the earliest span start is the
  // trace's start.
  for (const jaegerclient::RawSpan& s : t.Spans) {
    if (!oldest || s.StartTime < *oldest) oldest = s.StartTime;
  }
}

// The covered member and its note, when some sample stopped short of the window's start.
std::optional<ScanCoverage> coverage(const TagSample& sample, std::optional<Instant> end,
                                     std::string& note, std::string_view missing) {
  // With no full sample the whole window was read, so there is neither a covered member nor a
  // note.
  if (!sample.full || !sample.from) return std::nullopt;
  ScanCoverage c{
      .From = timeTextNano(*sample.from),
      .To = timeTextNano(end ? *end : std::chrono::floor<std::chrono::seconds>(wallClock())),
      .TracesRead = static_cast<std::uint64_t>(sample.traces)};
  // Appends after any note walkServices left, separated by "; ".
  if (!note.empty()) note += "; ";
  note += "sampled the newest " + std::to_string(kTagSampleTraces) +
          " traces per tapwire (see covered), not the whole window; " + std::string(missing);
  return c;
}

// The separator goes in only between parts, so the note never starts with "; ".
void appendNote(std::string& note, std::string_view more) {
  if (!note.empty()) note += "; ";
  note += more;
}

// Cuts a listing past the answer budget at whole tapwires; when not even the first fits, keeps
// it with the head of its operations that does.
void cutToAnswerBudget(ListTraceTagsResult& out, std::size_t answerBudget) {
  // A budget of 0 means no bound, and an answer already within the budget is left as it is.
  if (answerBudget == 0 || out.Tapwires.empty() || answerBytes(out) <= answerBudget) return;
  const std::size_t listed = out.Tapwires.size();
  // Copied before cutToBudget may drop it, so the fallback below can put the first tapwire back.
  ServiceInfo first{out.Tapwires.front().Tapwire, out.Tapwires.front().Operations};
  cutToBudget(out, out.Tapwires, answerBudget);
  if (!out.Tapwires.empty()) {
    appendNote(out.Note, "the answer budget held " + std::to_string(out.Tapwires.size()) + " of " +
                             std::to_string(listed) +
                             " tapwires: name one with tapwire to list its operations");
    return;
  }
  // The operation count before cutting, for the note.
  const std::size_t ops = first.Operations.size();
  out.Tapwires.push_back(std::move(first));
  // A zero return here is reported as the first tapwire fitting whole, so only the other tapwires
  // were dropped.
  if (cutToBudget(out, out.Tapwires.front().Operations, answerBudget) == 0) {
    appendNote(out.Note, "the answer budget held only the first of " + std::to_string(listed) +
                             " tapwires: name one with tapwire to list its operations");
    return;
  }
  std::string more = "the answer budget held " +
                     std::to_string(out.Tapwires.front().Operations.size()) + " of the " +
                     std::to_string(ops) + " operations of " + out.Tapwires.front().Tapwire;
  // With 5 tapwires listed this adds "and none of the other 4 tapwires".
  if (listed > 1) more += " and none of the other " + std::to_string(listed - 1) + " tapwires";
  appendNote(out.Note, more + "; the operations the catalog knows are in catalog://operations");
}

// Cuts a page of values past the answer budget at whole values; the rest stay reachable by
// offset.
void cutToAnswerBudget(ListTraceTagValuesResult& out, std::int64_t offset,
                       std::size_t answerBudget) {
  // The page size before cutting, for the note.
  const std::size_t page = out.Values.size();
  // Copied before the cut, so it can be restored when the cut leaves nothing.
  std::string first = page > 0 ? out.Values.front() : std::string();
  if (cutToBudget(out, out.Values, answerBudget) == 0) return;
  // One value at least, so that paging by offset goes on even under a budget too small for it.
  if (out.Values.empty()) out.Values.push_back(std::move(first));
  // Set whenever the budget cut something, even when paging alone left nothing further.
  out.Truncated = true;
  const std::size_t kept = out.Values.size();
  // The next offset is the clamped offset plus the values kept. With offset 500 and 120 kept it is
  // 620; a negative offset counts as 0.
  appendNote(out.Note, "the answer budget held " + std::to_string(kept) + " of the page's " +
                           std::to_string(page) + " values: repeat with offset=" +
                           std::to_string(std::max<std::int64_t>(offset, 0) +
                                          static_cast<std::int64_t>(kept)) +
                           " for the next ones");
}

}  // namespace

base::Result<std::set<std::string>> collectOpsForTapwire(
    std::stop_token stop, const jaegerclient::Client& client, const std::string& service,
    std::optional<Instant> start, std::optional<Instant> end, TagSample& sample) {
  // A std::set dedupes the names and yields them ascending, the order ServiceInfo promises.
  std::set<std::string> ops;
  std::int64_t traces = 0;
  std::optional<Instant> oldest;
  // The callback runs once per trace returned, so memory holds only the names, not the traces.
  auto got = client.SearchTracesEach(
      stop, {.service = service, .start = start, .end = end, .limit = kTagSampleTraces},
      [&](const jaegerclient::Trace& t) {
        ++traces;
        noteOldest(oldest, t);
        for (const jaegerclient::RawSpan& s : t.Spans) ops.insert(s.OperationName);
      });
  // A failed search returns before tally, so sample gets no partial count.
  if (!got) return std::unexpected(got.error());
  tally(sample, traces, oldest);
  return ops;
}

base::Result<ListTraceTagsResult> listTraceTagsImpl(std::stop_token stop,
                                                    const jaegerclient::Client& client,
                                                    const ListTraceTagsInput& input,
                                                    std::uint32_t maxRequests,
                                                    std::size_t answerBudget) {
  auto w = resolveWindow(input.Start, input.End);
  if (!w) return std::unexpected(w.error());
  // One budget per call bounds the store requests walkServices makes to choose services.
  StoreBudget budget(maxRequests);
  auto walk = walkServices(stop, client, input.Tapwire, budget, 1, "read");
  if (!walk) return std::unexpected(walk.error());
  ListTraceTagsResult out;
  // The walk's note comes first, so the coverage and budget notes are appended after it.
  out.Note = std::move(walk->note);
  out.Tapwires.reserve(walk->services.size());
  TagSample sample;
  // Each name is moved into the result; walk->services is not read again.
  for (std::string& service : walk->services) {
    auto ops = collectOpsForTapwire(stop, client, service, w->start, w->end, sample);
    if (!ops) return std::unexpected(ops.error());
    out.Tapwires.push_back(
        {std::move(service), std::vector<std::string>(ops->begin(), ops->end())});
  }
  // Computed after every service has been sampled, so from and traces reflect all of them.
  out.Covered = coverage(sample, w->end, out.Note,
                         "operations too rare to be sampled are listed in catalog://operations");
  // Trimmed last, so the size check includes the note and covered member already set.
  cutToAnswerBudget(out, answerBudget);
  return out;
}

base::Result<std::vector<std::string>> collectTagValuesForTapwire(
    std::stop_token stop, const jaegerclient::Client& client, const std::string& service,
    std::optional<Instant> start, std::optional<Instant> end, const std::string& tagName,
    const std::string& operation, const std::map<std::string, std::string>& tags,
    std::unordered_set<std::string>& seen, TagSample& sample) {
  // The filters chose the traces; the values come from every span of them.
  std::vector<std::string> found;
  // Count and oldest start are local, and only reach the shared sample through tally after a
  // successful search.
  std::int64_t traces = 0;
  std::optional<Instant> oldest;
  auto got = client.SearchTracesEach(stop,
                                     {.service = service,
                                      .operation = operation,
                                      .tags = tags,
                                      .start = start,
                                      .end = end,
                                      .limit = kTagSampleTraces},
                                     [&](const jaegerclient::Trace& t) {
                                       ++traces;
                                       noteOldest(oldest, t);
                                       for (const jaegerclient::RawSpan& s : t.Spans)
                                         for (const jaegerclient::Tag& tag : s.Tags)
                                           if (tag.Key == tagName && seen.insert(tag.Value).second)
                                             found.push_back(tag.Value);
                                     });
  if (!got) return std::unexpected(got.error());
  tally(sample, traces, oldest);
  return found;
}

base::Result<ListTraceTagValuesResult> listTraceTagValuesImpl(std::stop_token stop,
                                                              const jaegerclient::Client& client,
                                                              const ListTraceTagValuesInput& input,
                                                              std::uint32_t maxRequests,
                                                              std::size_t answerBudget) {
  auto w = resolveWindow(input.Start, input.End);
  if (!w) return std::unexpected(w.error());
  StoreBudget budget(maxRequests);
  auto walk = walkServices(stop, client, input.Tapwire, budget, 1, "read");
  if (!walk) return std::unexpected(walk.error());
  // A static empty map gives the tags reference a lasting object to bind to when no filters are
  // sent.
  static const std::map<std::string, std::string> kNoTags;
  const auto& tags = input.Tags ? *input.Tags : kNoTags;
  // An empty operation puts no operation filter on the search.
  const std::string operation = input.Operation.value_or("");

  // Shared by every service's collector, so a value found in an earlier service is not added
  // again.
  std::unordered_set<std::string> seen;
  std::vector<std::string> values;
  TagSample sample;
  for (const std::string& service : walk->services) {
    auto found = collectTagValuesForTapwire(stop, client, service, w->start, w->end, input.TagName,
                                            operation, tags, seen, sample);
    if (!found) return std::unexpected(found.error());
    for (std::string& v : *found) values.push_back(std::move(v));
  }

  // Paging runs only after all services are collected, so Total counts every distinct value found,
  // not just this page.
  auto page = paginate(values, input.Offset, input.Limit, kDefaultTagValuesLimit);
  ListTraceTagValuesResult out;
  out.Total = page.total;
  out.Truncated = page.truncated;
  out.Values.assign(std::make_move_iterator(page.items.begin()),
                    std::make_move_iterator(page.items.end()));
  out.Note = std::move(walk->note);
  out.Covered = coverage(sample, w->end, out.Note,
                         "older values may be missing: narrow by tapwire, operation, tags or a "
                         "shorter window");
  // Gets the raw offset; the note's next offset clamps a negative one to 0.
  cutToAnswerBudget(out, input.Offset, answerBudget);
  return out;
}

// The lambda captures maxRequests and answerBudget by value, and each call builds its own
// StoreBudget inside listTraceTagsImpl.
void AddListTraceTagsTool(mcpserver::Server& server,
                          std::shared_ptr<const jaegerclient::Client> client,
                          std::uint32_t maxRequests, std::size_t answerBudget) {
  mcpserver::AddTool<ListTraceTagsInput, ListTraceTagsResult>(
      server,
      {.name = "list_trace_tags",
       .title = "List trace tags",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "List tapwires and their operations seen in traces. Call this first to "
                      "discover tapwire names and operations before using search_traces."},
      withTraceStore(std::move(client),
                     [maxRequests, answerBudget](const mcpserver::CallContext& ctx,
                                                 const jaegerclient::Client& store,
                                                 const ListTraceTagsInput& in) {
                       // The call's stop token is passed on, so a cancelled call also stops the
                       // store searches.
                       return listTraceTagsImpl(ctx.stop, store, in, maxRequests, answerBudget);
                     }));
}

void AddListTraceTagValuesTool(mcpserver::Server& server,
                               std::shared_ptr<const jaegerclient::Client> client,
                               std::uint32_t maxRequests, std::size_t answerBudget) {
  mcpserver::AddTool<ListTraceTagValuesInput, ListTraceTagValuesResult>(
      server,
      {.name = "list_trace_tag_values",
       .title = "List trace tag values",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "List distinct values for a tag key across traces. If tapwire is omitted, "
                      "searches all known tapwires automatically."},
      withTraceStore(
          std::move(client), [maxRequests, answerBudget](const mcpserver::CallContext& ctx,
                                                         const jaegerclient::Client& store,
                                                         const ListTraceTagValuesInput& in) {
            // Same wiring as list_trace_tags, with the values implementation.
            return listTraceTagValuesImpl(ctx.stop, store, in, maxRequests, answerBudget);
          }));
}

}  // namespace tapwire::tools
