#pragma once

// The discovery tools list_trace_tags and list_trace_tag_values: what services, operations
// and tag values the trace store holds, learnt by sampling recent traces of each service.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "internal/mcp/tools/store_budget.hpp"
#include "internal/mcp/tools/timeexpr.hpp"
#include "internal/mcp/tools/trace_coverage.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "lib/base/error.hpp"
#include "lib/mcpserver/server.hpp"
#include "lib/record/record.hpp"

namespace tapwire::tools {

// Traces read per service by either tool, and the default page of list_trace_tag_values.
inline constexpr std::int64_t kTagSampleTraces = 200;
inline constexpr std::int64_t kDefaultTagValuesLimit = 500;

inline constexpr std::string_view kStartDescription =
    "Start time: RFC3339, Unix seconds, or relative (e.g. '-1h', 'now-30m')";
inline constexpr std::string_view kEndDescription =
    "End time: RFC3339, Unix seconds, or relative (e.g. 'now')";

// Every member may be absent; a tapwire sent as "" still counts as given (one search without
// a service).
struct ListTraceTagsInput {
  static constexpr std::string_view kName = "ListTraceTagsInput";

  std::optional<std::string> Tapwire;
  std::optional<std::string> Start;
  std::optional<std::string> End;

  static constexpr auto fields() {
    using record::bounded, record::omitEmpty;
    using I = ListTraceTagsInput;
    return std::tuple{
        bounded(
            omitEmpty("tapwire", &I::Tapwire,
                      "Service name to scope the listing (e.g. tapwire-sip). If omitted, lists all "
                      "tapwires.")),
        omitEmpty("start", &I::Start, kStartDescription),
        omitEmpty("end", &I::End, kEndDescription),
    };
  }
};

struct ServiceInfo {
  static constexpr std::string_view kName = "ServiceInfo";

  std::string Tapwire;
  std::vector<std::string> Operations;  // ascending

  static constexpr auto fields() {
    using record::field;
    return std::tuple{field("tapwire", &ServiceInfo::Tapwire),
                      field("operations", &ServiceInfo::Operations)};
  }
};

struct ListTraceTagsResult {
  static constexpr std::string_view kName = "ListTraceTagsResult";

  std::vector<ServiceInfo> Tapwires;  // in the order the services were examined
  // Set when a service holds more traces than its sample read: from the latest of the full
  // samples' oldest starts, so every service was read from there on.
  std::optional<ScanCoverage> Covered;
  // Set when the store request budget left services out, or with Covered.
  std::string Note;

  static constexpr auto fields() {
    return std::tuple{record::field("tapwires", &ListTraceTagsResult::Tapwires),
                      record::omitEmpty("covered", &ListTraceTagsResult::Covered),
                      record::omitEmpty("note", &ListTraceTagsResult::Note)};
  }
};

struct ListTraceTagValuesInput {
  static constexpr std::string_view kName = "ListTraceTagValuesInput";

  std::string TagName;
  std::optional<std::string> Tapwire;
  std::optional<std::string> Operation;
  std::optional<std::map<std::string, std::string>> Tags;
  std::optional<std::string> Start;
  std::optional<std::string> End;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;

  static constexpr auto fields() {
    using record::bounded, record::field, record::omitEmpty;
    using I = ListTraceTagValuesInput;
    return std::tuple{
        bounded(field("tag_name", &I::TagName,
                      "Tag key to retrieve values for (e.g. voip.caller.number)")),
        bounded(omitEmpty(
            "tapwire", &I::Tapwire,
            "Service name to scope the search. Call list_trace_tags to discover available "
            "names. If omitted, searches all tapwires.")),
        bounded(omitEmpty(
            "operation", &I::Operation,
            "Operation name to scope the search. Call list_trace_tags to discover available "
            "operations.")),
        bounded(omitEmpty("tags", &I::Tags, "Additional tag filters to narrow the search")),
        omitEmpty("start", &I::Start, kStartDescription),
        omitEmpty("end", &I::End, kEndDescription),
        omitEmpty("limit", &I::Limit,
                  "Max number of unique values to return (default 500). Increase if "
                  "truncated=true."),
        omitEmpty("offset", &I::Offset, "Skip first N values for pagination (default 0)."),
    };
  }
};

struct ListTraceTagValuesResult {
  static constexpr std::string_view kName = "ListTraceTagValuesResult";

  std::vector<std::string> Values;  // the page, in first-seen order
  std::int64_t Total = 0;           // distinct values before paging
  bool Truncated = false;           // more values follow the page
  // Set when a service holds more traces than its sample read: from the latest of the full
  // samples' oldest starts, so every service was read from there on.
  std::optional<ScanCoverage> Covered;
  // Set when the store request budget left services out, or with Covered.
  std::string Note;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    using R = ListTraceTagValuesResult;
    return std::tuple{field("values", &R::Values), field("total", &R::Total),
                      omitEmpty("truncated", &R::Truncated), omitEmpty("covered", &R::Covered),
                      omitEmpty("note", &R::Note)};
  }
};

// What the samples of one call read: the traces, and for the samples that came back full (the
// service holds more) the latest of their oldest trace starts.
struct TagSample {
  std::int64_t traces = 0;
  bool full = false;
  std::optional<Instant> from;
};

// The distinct operation names of every span of up to kTagSampleTraces traces of service in
// the window (an unset bound is not sent). Spans of other services in those traces count.
// The traces read are added to sample.
base::Result<std::set<std::string>> collectOpsForTapwire(
    std::stop_token stop, const jaegerclient::Client& client, const std::string& service,
    std::optional<Instant> start, std::optional<Instant> end, TagSample& sample);

// One ServiceInfo per service examined: the one named by "tapwire", or else the services the
// store lists (less its own), as many as maxRequests store requests per call reach (0: all),
// with a note when that left some out. "start"/"end" that do not parse fail with "start: …"
// and "end: …" before any request; the first failing request fails the call with the client's
// error. A listing whose text would run past answerBudget bytes (0: no bound) keeps the first
// tapwires that fit (or the first tapwire with the head of its operations) and says so.
base::Result<ListTraceTagsResult> listTraceTagsImpl(
    std::stop_token stop, const jaegerclient::Client& client, const ListTraceTagsInput& input,
    std::uint32_t maxRequests = kDefaultStoreRequestsPerCall, std::size_t answerBudget = 0);

// The values of tag tagName not yet in seen, in trace, span and tag order, from up to
// kTagSampleTraces traces of service that match operation (empty: any) and tags in the
// window. The values found are added to seen, the traces read to sample. Log fields are not
// looked at.
base::Result<std::vector<std::string>> collectTagValuesForTapwire(
    std::stop_token stop, const jaegerclient::Client& client, const std::string& service,
    std::optional<Instant> start, std::optional<Instant> end, const std::string& tagName,
    const std::string& operation, const std::map<std::string, std::string>& tags,
    std::unordered_set<std::string>& seen, TagSample& sample);

// The distinct values of "tag_name" over the services (as listTraceTagsImpl chooses them),
// in first-seen order, paged by "limit" (0 or less: 500) and "offset". A page whose text would
// run past answerBudget bytes (0: no bound) keeps its head that fits (one value at least), sets
// truncated and names the offset the rest start at in the note.
base::Result<ListTraceTagValuesResult> listTraceTagValuesImpl(
    std::stop_token stop, const jaegerclient::Client& client, const ListTraceTagValuesInput& input,
    std::uint32_t maxRequests = kDefaultStoreRequestsPerCall, std::size_t answerBudget = 0);

// Register the tools. client is null when no trace store address is configured: the tools
// are still listed, and every call fails with "jaeger: MCP_JAEGER_ADDR not configured".
// maxRequests bounds the store requests of one call (0: no bound), answerBudget the bytes of
// its answer's text (0: no bound).
void AddListTraceTagsTool(mcpserver::Server& server,
                          std::shared_ptr<const jaegerclient::Client> client,
                          std::uint32_t maxRequests, std::size_t answerBudget = 0);
void AddListTraceTagValuesTool(mcpserver::Server& server,
                               std::shared_ptr<const jaegerclient::Client> client,
                               std::uint32_t maxRequests, std::size_t answerBudget = 0);

}  // namespace tapwire::tools
