#pragma once

// The get_trace tool: one trace from the store as a tree of spans, the roots at the top and
// each span carrying its children, down to kMaxSpanLevels levels.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/jaegerclient/client.hpp"
#include "lib/mcpserver/server.hpp"
#include "lib/record/record.hpp"

namespace tapwire::tools {

struct GetTraceInput {
  static constexpr std::string_view kName = "GetTraceInput";

  std::string TraceID;

  static constexpr auto fields() {
    return std::tuple{record::bounded(
        record::field("trace_id", &GetTraceInput::TraceID, "Trace ID (hex string)"))};
  }
};

// One log entry of a span: its time as time text and its fields, a repeated key keeping its
// last value.
struct SpanLog {
  std::string Timestamp;
  std::map<std::string, std::string> Fields;
};

// One node of the tree, owning its subtree. Trees can be as deep as a trace is long, so a
// Span is destroyed without recursion and cannot be copied (a copy would recurse).
struct Span {
  std::string SpanID;
  std::string TraceID;
  std::string OperationName;
  std::string Tapwire;    // empty when the store names no service for the span
  std::string StartTime;  // time text, local zone
  std::string Duration;   // duration text
  std::map<std::string, std::string> Tags;
  std::vector<SpanLog> Logs;
  std::string ParentSpanID;  // only on a span listed flat: the ID of the span it hangs under
  std::vector<Span> Children;

  Span() = default;
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept = default;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();
};

struct GetTraceResult {
  std::string Note;         // set when spans are listed flat: says under which spans
  std::vector<Span> Spans;  // the roots, in the store's order
};

// The span's own data, without children: tags and log fields as maps (the last of a repeated
// key wins), start as time text, duration as duration text.
Span rawToSpan(const jaegerclient::RawSpan& raw);

// How many span levels the tree nests, roots being the first. Every level costs a reader two
// levels of JSON nesting, and common JSON readers refuse a few hundred (Python's, our own
// transport past jsonrpc::kMaxNesting): a span at this level lists all the spans below it in
// its children, flat, in depth-first order, each naming its parent in ParentSpanID. The whole
// answer then nests about 2 * kMaxSpanLevels + 8 levels deep.
inline constexpr std::size_t kMaxSpanLevels = 100;

// Spans named in the note on flat lists; the rest are counted.
inline constexpr std::size_t kMaxFlatNamed = 5;

// The roots of the trace with their subtrees, roots and siblings in the store's order, nested
// down to maxLevels levels (see kMaxSpanLevels; at least 1), with Note naming the spans whose
// children are listed flat.
//   - A root is a span whose ID no span with a parent carries (with unique IDs: a span
//     without parent).
//   - The children of a span are the spans whose parent ID equals its ID, so a span whose
//     parent is missing from the trace is left out together with its subtree, and spans that
//     share an ID share their children.
//   - Repeated IDs can make parent links loop: a span already on the path from its root is
//     not entered again. They can also multiply subtrees from level to level: no span
//     appears more than kMaxNodesPerSpan times (with distinct IDs each appears once at most).
// Linear in the number of spans; the walk keeps its own stack, so any depth is fine.
inline constexpr std::uint8_t kMaxNodesPerSpan = 4;
GetTraceResult buildSpanTree(const std::vector<jaegerclient::RawSpan>& spans,
                             std::size_t maxLevels = kMaxSpanLevels);

// The note of a tree whose spans with the given IDs (in the walk's order, repeats allowed) list
// their descendants flat; empty when there are none. Names the first kMaxFlatNamed distinct IDs.
std::string flatNote(const std::vector<std::string_view>& ids, std::size_t maxLevels);

// The tree of buildSpanTree without the records and without a level bound: one node per span
// placement, in depth-first order (a parent before its children, siblings in the store's
// order). parent is the index in the list of the node's parent, kNoParent for a root. Tools that
// read a trace as a tree without printing it (get_call_flow) walk it through this, so they see the
// same spans.
inline constexpr std::uint32_t kNoParent = 0xFFFF'FFFF;
struct TreeNode {
  std::uint32_t span;    // index into the trace's span list
  std::uint32_t parent;  // index into the node list, or kNoParent
};
std::vector<TreeNode> spanTreeNodes(const std::vector<jaegerclient::RawSpan>& spans);

// Traces of at least this many spans are shaped on the offload pool rather than on the
// connection's event loop: about a millisecond of work, against tens of microseconds for the
// hop there and back.
inline constexpr std::size_t kHeavySpans = 1000;

// The tool's result text for the trace's spans, the JSON of buildSpanTree(spans, maxLevels),
// written directly: {"note":…,"spans":[…]}, each span with span_id, trace_id, operation_name,
// tapwire, start_time and duration, and note, tags, logs, parent_span_id and children only
// when they hold something; a log's fields are always there. Keys ascending at every depth.
// moreNote, when not empty, is added to the note.
std::string getTraceText(const std::vector<jaegerclient::RawSpan>& spans,
                         std::size_t maxLevels = kMaxSpanLevels, std::string_view moreNote = {});

// getTraceText of the whole trace when it fits answerBudget bytes (0: no bound); else of the
// most spans that fit, taken level by level from the roots down (earliest first within a
// level), with a note saying how many spans were left out and what to read instead. At least
// one span is kept.
std::string getTraceTextWithin(const std::vector<jaegerclient::RawSpan>& spans,
                               std::size_t answerBudget);

// The output schema get_trace declares: an object whose "spans" is an array of objects, with
// an optional "note" text.
nlohmann::ordered_json getTraceOutputSchema();

// get_trace's result: the fetched trace's spans, which write the tree's text themselves. The
// tree is of unbounded depth, which the record encoder would walk recursively, and can be large.
// A trace of 100,000 spans takes tens of milliseconds to shape and as long to free: both happen
// off the event loop (heavyResult), which every other connection of the thread shares. Held by
// pointer so that a trace kept elsewhere is shared rather than copied.
struct TraceSpans {
  std::shared_ptr<const std::vector<jaegerclient::RawSpan>> spans;
  std::size_t answerBudget = 0;  // bytes of the text; 0: no bound
};
std::string writeResultText(const TraceSpans& trace);  // getTraceTextWithin
bool heavyResult(const TraceSpans& trace);             // kHeavySpans or more

// Registers get_trace. client is null when no trace store address is configured: the tool is
// still listed, and every call fails with "jaeger: MCP_JAEGER_ADDR not configured".
// answerBudget bounds the bytes of its answer's text (0: no bound).
void AddGetTraceTool(mcpserver::Server& server, std::shared_ptr<const jaegerclient::Client> client,
                     std::size_t answerBudget = 0);

}  // namespace tapwire::tools
