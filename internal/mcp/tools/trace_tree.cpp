#include "internal/mcp/tools/trace_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/mcp/tools/jaeger.hpp"
#include "internal/mcp/tools/timeexpr.hpp"

namespace tapwire::tools {
namespace {

using json = nlohmann::json;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Who is whose child, by index into the trace's span list. The children of span i are
// child[first[group[i]] .. first[group[i] + 1]) in the trace's order; group[i] is kNone for a
// span that nobody names as parent.
struct childIndex {
  std::vector<std::uint32_t> group;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> child;
  std::vector<bool> root;

  explicit childIndex(const std::vector<jaegerclient::RawSpan>& spans) {
    const auto n = static_cast<std::uint32_t>(spans.size());
    struct idInfo {
      std::uint32_t group = kNone;  // the group of spans naming this ID as parent
      bool parented = false;        // some span with this ID has a parent
    };
    std::unordered_map<std::string_view, idInfo> ids;
    ids.reserve(spans.size() * 2);
    std::vector<std::uint32_t> parentGroup(n, kNone);
    std::uint32_t groups = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const jaegerclient::RawSpan& s = spans[i];
      if (s.ParentSpanID.empty()) continue;
      idInfo& parent = ids[s.ParentSpanID];
      if (parent.group == kNone) parent.group = groups++;
      parentGroup[i] = parent.group;
      ids[s.SpanID].parented = true;
    }
    // Counting sort of the children by group keeps the trace's order within each group.
    first.assign(groups + 1, 0);
    for (std::uint32_t g : parentGroup)
      if (g != kNone) ++first[g + 1];
    for (std::uint32_t g = 0; g < groups; ++g) first[g + 1] += first[g];
    child.resize(first[groups]);
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i)
      if (parentGroup[i] != kNone) child[next[parentGroup[i]]++] = i;

    group.assign(n, kNone);
    root.assign(n, true);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto it = ids.find(spans[i].SpanID);
      if (it == ids.end()) continue;
      group[i] = it->second.group;
      root[i] = !it->second.parented;
    }
  }
};

std::map<std::string, std::string> tagMap(const std::vector<jaegerclient::Tag>& tags) {
  std::map<std::string, std::string> out;
  for (const jaegerclient::Tag& t : tags) out.insert_or_assign(t.Key, t.Value);
  return out;
}

json tagObject(const std::vector<jaegerclient::Tag>& tags) {
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  for (const jaegerclient::Tag& t : tags) members.insert_or_assign(t.Key, t.Value);
  return out;
}

// The JSON of rawToSpan(raw), children not included.
json spanJSON(const jaegerclient::RawSpan& raw) {
  json node = json::object();
  auto& m = node.get_ref<json::object_t&>();
  m.emplace("span_id", raw.SpanID);
  m.emplace("trace_id", raw.TraceID);
  m.emplace("operation_name", raw.OperationName);
  m.emplace("tapwire", raw.Tapwire);
  m.emplace("start_time", timeText(raw.StartTime));
  m.emplace("duration", durationText(raw.Duration));
  if (!raw.Tags.empty()) m.emplace("tags", tagObject(raw.Tags));
  if (!raw.Logs.empty()) {
    json logs = json::array();
    for (const jaegerclient::SpanLog& l : raw.Logs)
      logs.push_back(
          json::object({{"timestamp", timeText(l.Timestamp)}, {"fields", tagObject(l.Fields)}}));
    m.emplace("logs", std::move(logs));
  }
  return node;
}

// The tree walk, shared by the records and the JSON: Nodes says how to make a node of a span,
// where its children go (reserving room for count of them) and what to do once they are all
// in. The walk keeps the path in a list of its own, so depth costs no stack.
template <class Node, class Nodes>
void walkTree(const std::vector<jaegerclient::RawSpan>& spans, Nodes nodes,
              std::vector<Node>& roots) {
  const childIndex index(spans);
  std::vector<std::uint8_t> placed(spans.size(), 0);  // nodes made of each span so far
  std::vector<bool> onPath(spans.size(), false);

  // Each frame walks the children of one node on the path from the current root. A node's
  // address holds while its frame is open: its sibling list was reserved in full and only
  // grows after the frame has closed.
  struct frame {
    Node* node;
    std::vector<Node>* children;
    std::uint32_t span;
    std::uint32_t next;
    std::uint32_t end;
  };
  std::vector<frame> path;
  auto open = [&](Node& node, std::uint32_t span) {
    const std::uint32_t g = index.group[span];
    if (g == kNone) return;
    std::vector<Node>& children = nodes.children(node, index.first[g + 1] - index.first[g]);
    onPath[span] = true;
    path.push_back({&node, &children, span, index.first[g], index.first[g + 1]});
  };

  for (std::uint32_t i = 0; i < spans.size(); ++i) {
    if (!index.root[i]) continue;
    roots.push_back(nodes.make(spans[i]));
    placed[i] = 1;
    open(roots.back(), i);
    while (!path.empty()) {
      frame& f = path.back();
      if (f.next == f.end) {
        onPath[f.span] = false;
        nodes.close(*f.node);
        path.pop_back();
        continue;
      }
      const std::uint32_t c = index.child[f.next++];
      if (onPath[c] || placed[c] >= kMaxNodesPerSpan) continue;
      Node& child = f.children->emplace_back(nodes.make(spans[c]));
      ++placed[c];
      open(child, c);  // may move the frames; f is not used again
    }
  }
}

struct spanNodes {
  Span make(const jaegerclient::RawSpan& raw) { return rawToSpan(raw); }
  std::vector<Span>& children(Span& node, std::size_t count) {
    node.Children.reserve(count);
    return node.Children;
  }
  void close(Span&) {}
};

struct jsonNodes {
  json make(const jaegerclient::RawSpan& raw) { return spanJSON(raw); }
  std::vector<json>& children(json& node, std::size_t count) {
    // The member lives in the object's own map node, so its address holds as siblings grow.
    json& list = node["children"] = json::array();
    auto& items = list.get_ref<json::array_t&>();
    items.reserve(count);
    return items;
  }
  void close(json& node) {
    // Every child may have been cut off (a loop); then the member goes.
    auto it = node.find("children");
    if (it != node.end() && it->empty()) node.erase(it);
  }
};

}  // namespace

Span::~Span() {
  // Flatten the subtree onto a list of our own, so that destroying a chain of any length
  // takes no stack beyond this frame.
  if (Children.empty()) return;
  std::vector<Span> pending = std::move(Children);
  while (!pending.empty()) {
    std::vector<Span> grandchildren = std::move(pending.back().Children);
    pending.pop_back();  // now childless
    for (Span& g : grandchildren) pending.push_back(std::move(g));
  }
}

Span rawToSpan(const jaegerclient::RawSpan& raw) {
  Span s;
  s.SpanID = raw.SpanID;
  s.TraceID = raw.TraceID;
  s.OperationName = raw.OperationName;
  s.Tapwire = raw.Tapwire;
  s.StartTime = timeText(raw.StartTime);
  s.Duration = durationText(raw.Duration);
  s.Tags = tagMap(raw.Tags);
  s.Logs.reserve(raw.Logs.size());
  for (const jaegerclient::SpanLog& l : raw.Logs)
    s.Logs.push_back(SpanLog{timeText(l.Timestamp), tagMap(l.Fields)});
  return s;
}

std::vector<Span> buildSpanTree(const std::vector<jaegerclient::RawSpan>& spans) {
  std::vector<Span> roots;
  walkTree(spans, spanNodes{}, roots);
  return roots;
}

nlohmann::json getTraceJSON(const std::vector<jaegerclient::RawSpan>& spans) {
  json out = json::object();
  json& roots = out["spans"] = json::array();
  walkTree(spans, jsonNodes{}, roots.get_ref<json::array_t&>());
  return out;
}

nlohmann::ordered_json getTraceOutputSchema() {
  using ojson = nlohmann::ordered_json;
  return ojson{{"type", "object"},
               {"properties", {{"spans", {{"type", "array"}, {"items", {{"type", "object"}}}}}}}};
}

void addGetTraceTool(mcpserver::Server& server,
                     std::shared_ptr<const jaegerclient::Client> client) {
  // Registered raw: the result is a tree of unbounded depth, which the record encoder would
  // walk recursively; the JSON is built straight from the store's spans instead.
  server.addRawTool(
      {.name = "get_trace",
       .description = "Retrieve all spans for a trace by its trace ID, returned as a nested tree."},
      record::schemaFor<GetTraceInput>(), getTraceOutputSchema(),
      [client = std::move(client)](const mcpserver::CallContext& ctx, const json& arguments)
          -> std::expected<json, mcpserver::ToolFailure> {
        auto in = record::decode<GetTraceInput>(arguments);
        if (!in) return std::unexpected(mcpserver::ToolFailure{false, in.error().text});
        if (!client)
          return std::unexpected(mcpserver::ToolFailure{false, std::string(kJaegerNotConfigured)});
        auto trace = client->GetTrace(ctx.stop, in->TraceID);
        if (!trace) return std::unexpected(mcpserver::ToolFailure{false, trace.error().text});
        return getTraceJSON(trace->Spans);
      });
}

}  // namespace tapwire::tools
