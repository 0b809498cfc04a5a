#include "internal/mcp/tools/trace_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/mcp/tools/jaeger.hpp"
#include "internal/mcp/tools/timeexpr.hpp"
#include "lib/fiber/fiber.hpp"

namespace tapwire::tools {
namespace {

using json = nlohmann::json;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Span IDs to what the tree needs of them, in one open-addressing table sized up front: a
// trace of a million spans fills it without a node allocation per ID. The hash is seeded
// per process, so IDs chosen to collide cannot be prepared in advance.
class idTable {
 public:
  struct info {
    std::uint32_t group = kNone;  // the group of spans naming this ID as parent
    bool parented = false;        // some span with this ID has a parent
  };

  explicit idTable(std::size_t maxKeys) {
    std::size_t slots = 16;
    while (slots < maxKeys * 2) slots *= 2;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
    keys_.reserve(maxKeys);
    infos_.reserve(maxKeys);
  }

  info& operator[](std::string_view id) {
    std::uint32_t& slot = find(id);
    if (slot == 0) {
      keys_.push_back(id);
      infos_.emplace_back();
      slot = static_cast<std::uint32_t>(keys_.size());
    }
    return infos_[slot - 1];
  }

  const info* get(std::string_view id) {
    const std::uint32_t slot = find(id);
    return slot == 0 ? nullptr : &infos_[slot - 1];
  }

 private:
  static std::uint64_t hash(std::string_view s) {
    static const std::uint64_t seed = [] {
      std::random_device rd;
      return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    std::uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ULL);
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0x94D049BB133111EBULL;
    return h ^ (h >> 29);
  }

  std::uint32_t& find(std::string_view id) {
    for (std::size_t at = hash(id) & mask_;; at = (at + 1) & mask_) {
      std::uint32_t& slot = slots_[at];
      if (slot == 0 || keys_[slot - 1] == id) return slot;
    }
  }

  std::vector<std::uint32_t> slots_;  // index + 1 into keys_ and infos_; 0 is free
  std::size_t mask_ = 0;
  std::vector<std::string_view> keys_;
  std::vector<info> infos_;
};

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
    idTable ids(spans.size() * 2);
    std::vector<std::uint32_t> parentGroup(n, kNone);
    std::uint32_t groups = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const jaegerclient::RawSpan& s = spans[i];
      if (s.ParentSpanID.empty()) continue;
      idTable::info& parent = ids[s.ParentSpanID];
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
      const idTable::info* id = ids.get(spans[i].SpanID);
      if (id == nullptr) continue;
      group[i] = id->group;
      root[i] = !id->parented;
    }
  }
};

std::map<std::string, std::string> tagMap(const std::vector<jaegerclient::Tag>& tags) {
  std::map<std::string, std::string> out;
  for (const jaegerclient::Tag& t : tags) out.insert_or_assign(t.Key, t.Value);
  return out;
}

// Writes a tag list as a JSON object: keys ascending, the last of a repeated key winning.
// order is scratch space, kept by the caller so that a span costs no allocation here.
void appendTagObject(std::string& out, const std::vector<jaegerclient::Tag>& tags,
                     std::vector<std::uint32_t>& order) {
  order.resize(tags.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return tags[a].Key < tags[b].Key; });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const jaegerclient::Tag& t = tags[order[i]];
    if (i + 1 < order.size() && tags[order[i + 1]].Key == t.Key) continue;  // a later one wins
    if (!first) out += ',';
    first = false;
    record::appendJSONString(out, t.Key);
    out += ':';
    record::appendJSONString(out, t.Value);
  }
  out += '}';
}

// The span's own members, after "children" in key order: duration to trace_id, with
// parent_span_id for a span listed flat.
void appendSpanMembers(std::string& out, const jaegerclient::RawSpan& raw,
                       std::vector<std::uint32_t>& order, bool flat) {
  out += R"("duration":")";
  appendDurationText(out, raw.Duration);
  if (!raw.Logs.empty()) {
    out += R"(","logs":[)";
    bool first = true;
    for (const jaegerclient::SpanLog& l : raw.Logs) {
      out += first ? R"({"fields":)" : R"(,{"fields":)";
      first = false;
      appendTagObject(out, l.Fields, order);
      out += R"(,"timestamp":")";
      appendTimeText(out, l.Timestamp);
      out += R"("})";
    }
    out += R"(],"operation_name":)";
  } else {
    out += R"(","operation_name":)";
  }
  record::appendJSONString(out, raw.OperationName);
  if (flat) {
    out += R"(,"parent_span_id":)";
    record::appendJSONString(out, raw.ParentSpanID);
  }
  out += R"(,"span_id":)";
  record::appendJSONString(out, raw.SpanID);
  out += R"(,"start_time":")";
  appendTimeText(out, raw.StartTime);
  out += '"';
  if (!raw.Tags.empty()) {
    out += R"(,"tags":)";
    appendTagObject(out, raw.Tags, order);
  }
  out += R"(,"tapwire":)";
  record::appendJSONString(out, raw.Tapwire);
  out += R"(,"trace_id":)";
  record::appendJSONString(out, raw.TraceID);
  out += '}';
}

// The tree walk, shared by the records and the text. For every node it makes, in depth-first
// order, it calls visit.enter(span, candidates), candidates being how many spans name the
// span's ID as parent (an upper bound on its children), and visit.leave(span) once the
// node's children are all in. The walk keeps the path in a list of its own, so depth costs
// no stack.
template <class Visitor>
void walkTree(const std::vector<jaegerclient::RawSpan>& spans, Visitor& visit) {
  const childIndex index(spans);
  std::vector<std::uint8_t> placed(spans.size(), 0);  // nodes made of each span so far
  std::vector<bool> onPath(spans.size(), false);

  struct frame {
    std::uint32_t span;
    std::uint32_t next;
    std::uint32_t end;
  };
  std::vector<frame> path;
  auto enter = [&](std::uint32_t span) {
    ++placed[span];
    const std::uint32_t g = index.group[span];
    if (g == kNone) {
      visit.enter(span, 0);
      visit.leave(span);
      return;
    }
    visit.enter(span, index.first[g + 1] - index.first[g]);
    onPath[span] = true;
    path.push_back({span, index.first[g], index.first[g + 1]});
  };

  for (std::uint32_t i = 0; i < spans.size(); ++i) {
    if (!index.root[i]) continue;
    enter(i);
    while (!path.empty()) {
      frame& f = path.back();
      if (f.next == f.end) {
        onPath[f.span] = false;
        visit.leave(f.span);
        path.pop_back();
        continue;
      }
      const std::uint32_t c = index.child[f.next++];
      if (onPath[c] || placed[c] >= kMaxNodesPerSpan) continue;
      enter(c);  // may move the frames; f is not used again
    }
  }
}

// Builds the records. A node's address holds while it is on the path: its sibling list was
// reserved for every candidate and only grows after the node has been left. Below maxLevels
// the nodes go into the children of the last nested one, whose list grows meanwhile: no
// address is kept of them.
struct spanNodes {
  struct node {
    Span* record;
    std::uint32_t span;
  };
  const std::vector<jaegerclient::RawSpan>& spans;
  std::size_t maxLevels;
  std::vector<Span>& roots;
  std::vector<std::string_view> flatAt{};  // IDs of the spans whose children are listed flat
  std::vector<node> path{};                // the nested levels only
  std::size_t below = 0;                   // levels on the walk's path below them

  void enter(std::uint32_t span, std::size_t candidates) {
    if (path.size() == maxLevels) {
      Span& top = *path.back().record;
      // The trace's own text: the records may still move.
      if (top.Children.empty()) flatAt.push_back(spans[path.back().span].SpanID);
      Span& flat = top.Children.emplace_back(rawToSpan(spans[span]));
      flat.ParentSpanID = spans[span].ParentSpanID;
      ++below;
      return;
    }
    std::vector<Span>& siblings = path.empty() ? roots : path.back().record->Children;
    Span& record = siblings.emplace_back(rawToSpan(spans[span]));
    record.Children.reserve(candidates);
    path.push_back({&record, span});
  }
  void leave(std::uint32_t) {
    if (below > 0) {
      --below;
      return;
    }
    path.pop_back();
  }
};

// Writes the tree as text during the walk. A node's "children" member comes first in key
// order, so a node with candidates opens with it and its own members follow once its
// children are written. When every candidate was cut off (a loop), the opening is taken
// back and the node is written without the member. Below maxLevels a node is written whole
// as it is entered, after the others in the children of the last nested one.
struct textNodes {
  struct node {
    std::uint32_t span;
    std::size_t mark;  // where the node's text starts
    bool opened;       // "children" was written
    bool childWritten;
  };
  const std::vector<jaegerclient::RawSpan>& spans;
  std::size_t maxLevels;
  std::string& out;
  std::vector<std::string_view> flatAt{};  // IDs of the spans whose children are listed flat
  std::vector<node> path{};                // the nested levels only
  std::size_t below = 0;                   // levels on the walk's path below them
  std::vector<std::uint32_t> order{};      // scratch for tag sorting
  bool rootWritten = false;

  void enter(std::uint32_t span, std::size_t candidates) {
    if (path.size() == maxLevels) {
      node& top = path.back();
      if (top.childWritten) {
        out += ",{";
      } else {
        flatAt.push_back(spans[top.span].SpanID);
        out += '{';
      }
      top.childWritten = true;
      appendSpanMembers(out, spans[span], order, true);
      ++below;
      return;
    }
    bool& written = path.empty() ? rootWritten : path.back().childWritten;
    if (written) out += ',';
    written = true;
    path.push_back({span, out.size(), candidates > 0, false});
    if (candidates > 0) out += R"({"children":[)";
  }
  void leave(std::uint32_t span) {
    if (below > 0) {
      --below;
      return;
    }
    const node n = path.back();
    path.pop_back();
    if (n.childWritten) {
      out += "],";
    } else {
      out.resize(n.mark);
      out += '{';
    }
    appendSpanMembers(out, spans[span], order, false);
  }
};

// Lists the nodes with their parents.
struct flatNodes {
  std::vector<TreeNode>& out;
  std::vector<std::uint32_t> path{};

  void enter(std::uint32_t span, std::size_t) {
    out.push_back({span, path.empty() ? kNoParent : path.back()});
    path.push_back(static_cast<std::uint32_t>(out.size() - 1));
  }
  void leave(std::uint32_t) { path.pop_back(); }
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

GetTraceResult buildSpanTree(const std::vector<jaegerclient::RawSpan>& spans,
                             std::size_t maxLevels) {
  GetTraceResult out;
  spanNodes nodes{spans, std::max<std::size_t>(maxLevels, 1), out.Spans};
  walkTree(spans, nodes);
  out.Note = flatNote(nodes.flatAt, nodes.maxLevels);
  return out;
}

std::string flatNote(const std::vector<std::string_view>& ids, std::size_t maxLevels) {
  if (ids.empty()) return {};
  // A span may be placed more than once (repeated IDs), and IDs are the store's texts of any
  // length: each is named once, and cut.
  constexpr std::size_t kMaxIDBytes = 64;
  std::unordered_set<std::string_view> seen;
  std::string named;
  std::size_t distinct = 0;
  for (std::string_view id : ids) {
    if (!seen.insert(id).second) continue;
    if (++distinct > kMaxFlatNamed) continue;
    if (distinct > 1) named += ", ";
    if (id.size() > kMaxIDBytes) {
      std::size_t end = kMaxIDBytes - 3;
      while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
      named += id.substr(0, end);
      named += "...";
    } else {
      named += id;
    }
  }
  if (distinct > kMaxFlatNamed)
    named += " and " + std::to_string(distinct - kMaxFlatNamed) + " more";
  const std::string levels = std::to_string(maxLevels);
  return "the tree nests " + levels + " levels deep: the spans below level " + levels +
         " are listed flat, depth-first and each with its parent_span_id, in the children of " +
         (distinct == 1 ? "span " : "spans ") + named;
}

std::vector<TreeNode> spanTreeNodes(const std::vector<jaegerclient::RawSpan>& spans) {
  std::vector<TreeNode> out;
  out.reserve(spans.size());
  flatNodes nodes{out};
  walkTree(spans, nodes);
  return out;
}

namespace {

// About the length of the trace's text, a little over when nothing needs escaping: reserved
// up front, a text of tens of megabytes is written once instead of copied as it grows (and
// room never written costs no memory).
std::size_t textSizeHint(const std::vector<jaegerclient::RawSpan>& spans) {
  std::size_t n = 16;
  auto tags = [](const std::vector<jaegerclient::Tag>& list) {
    std::size_t t = 2;
    for (const jaegerclient::Tag& tag : list) t += tag.Key.size() + tag.Value.size() + 6;
    return t;
  };
  for (const jaegerclient::RawSpan& s : spans) {
    // Member names, quotes and brackets, the time and duration texts: under 192 bytes.
    n += 192 + s.SpanID.size() + s.TraceID.size() + s.OperationName.size() + s.Tapwire.size() +
         tags(s.Tags);
    for (const jaegerclient::SpanLog& l : s.Logs) n += 64 + tags(l.Fields);
  }
  return n + n / 16;
}

}  // namespace

std::string getTraceText(const std::vector<jaegerclient::RawSpan>& spans, std::size_t maxLevels,
                         std::string_view moreNote) {
  std::string out;
  out.reserve(textSizeHint(spans));
  out += R"({"spans":[)";
  textNodes nodes{spans, std::max<std::size_t>(maxLevels, 1), out};
  walkTree(spans, nodes);
  out += "]}";
  // The note comes first in key order but is known only once the tree is written. Only traces
  // deeper than the bound move their text for it, once.
  std::string note = flatNote(nodes.flatAt, nodes.maxLevels);
  if (!moreNote.empty()) note += (note.empty() ? "" : "; ") + std::string(moreNote);
  if (!note.empty()) {
    std::string head = R"({"note":)";
    record::appendJSONString(head, note);
    head += ',';
    out.replace(0, 1, head);
  }
  return out;
}

std::string getTraceTextWithin(const std::vector<jaegerclient::RawSpan>& spans,
                               std::size_t answerBudget) {
  std::string full = getTraceText(spans);
  if (answerBudget == 0 || full.size() <= answerBudget) return full;

  // A reader of a cut trace needs its shape first: the roots, then the spans nearest them, level
  // by level, earliest first within a level. Every span kept then has its parent kept (it sits a
  // level higher), so the cut tree is the top of the real one, never a loose branch; the first N
  // by start time alone would keep a deep chain's leaves without the spans that explain them.
  const std::vector<TreeNode> nodes = spanTreeNodes(spans);
  std::vector<std::uint32_t> nodeDepth(nodes.size());
  std::vector<std::uint32_t> spanDepth(spans.size(), kNone);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Depth-first order: a parent's node comes before its children's.
    nodeDepth[i] = nodes[i].parent == kNoParent ? 0 : nodeDepth[nodes[i].parent] + 1;
    spanDepth[nodes[i].span] = std::min(spanDepth[nodes[i].span], nodeDepth[i]);
  }
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < spans.size(); ++i)
    if (spanDepth[i] != kNone) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (spanDepth[a] != spanDepth[b]) return spanDepth[a] < spanDepth[b];
    return spans[a].StartTime < spans[b].StartTime;
  });
  const std::size_t placed = order.size();
  if (placed <= 1) return full;

  auto textWith = [&](std::size_t count) {
    std::vector<bool> keep(spans.size(), false);
    for (std::size_t i = 0; i < count; ++i) keep[order[i]] = true;
    std::vector<jaegerclient::RawSpan> kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < spans.size(); ++i)
      if (keep[i]) kept.push_back(spans[i]);
    const std::string note =
        "the answer budget held " + std::to_string(count) + " of the trace's " +
        std::to_string(placed) + " spans, those nearest the roots (level by level, earliest " +
        "first); " + std::to_string(placed - count) +
        " deeper or later spans were left out: for a call, get_call_flow shows its whole SIP "
        "ladder, timings and media in far fewer bytes";
    return getTraceText(kept, kMaxSpanLevels, note);
  };
  // Every span writes its six members, over 64 bytes, so no more than budget / 64 spans fit.
  std::size_t fits = 1, over = std::min(placed, answerBudget / 64 + 1);
  std::string best = textWith(fits);
  while (over - fits > 1) {
    const std::size_t mid = fits + (over - fits) / 2;
    std::string text = textWith(mid);
    if (text.size() <= answerBudget) {
      fits = mid;
      best = std::move(text);
    } else {
      over = mid;
    }
  }
  return best;
}

nlohmann::ordered_json getTraceOutputSchema() {
  using ojson = nlohmann::ordered_json;
  return ojson{{"type", "object"},
               {"properties",
                {{"note", {{"type", "string"}}},
                 {"spans", {{"type", "array"}, {"items", {{"type", "object"}}}}}}}};
}

std::string writeResultText(const TraceSpans& trace) {
  return getTraceTextWithin(*trace.spans, trace.answerBudget);
}

bool heavyResult(const TraceSpans& trace) { return trace.spans->size() >= kHeavySpans; }

void AddGetTraceTool(mcpserver::Server& server, std::shared_ptr<const jaegerclient::Client> client,
                     std::size_t answerBudget) {
  const std::string levels = std::to_string(kMaxSpanLevels);
  mcpserver::AddTool<GetTraceInput, TraceSpans>(
      server,
      {.name = "get_trace",
       .title = "Get trace",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "Retrieve all spans for a trace by its trace ID, returned as a nested "
                      "tree. Spans more than " +
                      levels +
                      " levels deep are listed flat, each with its parent_span_id, in the "
                      "children of their ancestor at level " +
                      levels + "; 'note' then names those ancestors.",
       .outputSchema = getTraceOutputSchema()},
      withTraceStore(
          std::move(client),
          [answerBudget](const mcpserver::CallContext& ctx, const jaegerclient::Client& store,
                         const GetTraceInput& in) -> base::Result<TraceSpans> {
            auto trace = fetchTrace(ctx.stop, store, in.TraceID);
            if (!trace) return std::unexpected(trace.error());
            return TraceSpans{
                std::make_shared<const std::vector<jaegerclient::RawSpan>>(std::move(trace->Spans)),
                answerBudget};
          }));
}

}  // namespace tapwire::tools
