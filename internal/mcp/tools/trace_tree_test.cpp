/*
 * Tests for turning a trace's raw spans into the get_trace tree and its text, and for the tool
 * itself. buildSpanTree and spanTreeNodes are checked against the same compact shape strings, so
 * the two walks must place the same spans the same way. getTraceText, the direct JSON writer, is
 * compared against recordsText, the records through the generic encoder, for each case it is
 * given. The tool is then driven through an MCP server against a fake store: normal and odd
 * traces, failures from the store and from bad IDs, chains past the level bound, and large traces
 * that are shaped on the offload pool.
 */
#include "internal/mcp/tools/trace_tree.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mcp/tools/timeexpr.hpp"
#include "internal/mcp/tools/trace_tree_testing.hpp"
#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/jsonrpc/jsonrpc.hpp"
#include "testutil/fakejaeger/server.hpp"

namespace tapwire::tools {
namespace {

using jaegerclient::RawSpan;
using json = nlohmann::json;

// Builds a span of trace "t1". An empty parent means the span has none. The operation defaults to
// "op-" plus the ID, so raw("a") is named "op-a", which the rawToSpan and long-chain tests check.
RawSpan raw(std::string id, std::string parent = "", std::string op = "") {
  RawSpan s;
  s.TraceID = "t1";
  s.SpanID = std::move(id);
  s.ParentSpanID = std::move(parent);
  s.OperationName = op.empty() ? "op-" + s.SpanID : std::move(op);
  return s;
}

// The tree as text: "r(b,a),x" for root r with children b and a, then root x; a span listed
// flat shows its parent after "<": "a(b<a,c<b)".
void appendShape(std::string& out, const std::vector<Span>& spans) {
  // Recursive, one call per level, so it is only used on shallow trees; the 100,000-span chain
  // below is checked by walking first children in a loop instead.
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out += ',';
    out += spans[i].SpanID;
    // Only spans listed flat carry ParentSpanID, so "<parent" marks exactly the flat part of a
    // tree.
    if (!spans[i].ParentSpanID.empty()) out += '<' + spans[i].ParentSpanID;
    if (!spans[i].Children.empty()) {
      out += '(';
      appendShape(out, spans[i].Children);
      out += ')';
    }
  }
}

std::string shape(const std::vector<Span>& roots) {
  std::string out;
  appendShape(out, roots);
  return out;
}

// The same text from the flat node list: a node's children follow it, each naming it.
std::string shapeOfNodes(const std::vector<RawSpan>& spans, const std::vector<TreeNode>& nodes,
                         std::uint32_t parent = kNoParent) {
  std::string out;
  // Scans every node for each parent, which is quadratic and recursive: fine for the handful of
  // spans these cases hold. Since spanTreeNodes lists siblings in the store's order, the children
  // come out in that order, matching shape.
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].parent != parent) continue;
    if (!out.empty()) out += ',';
    out += spans[nodes[i].span].SpanID;
    // An empty result means no node names i as its parent, so a leaf gets no parentheses, as in
    // shape.
    if (const std::string kids = shapeOfNodes(spans, nodes, i); !kids.empty())
      out += '(' + kids + ')';
  }
  return out;
}

// The result text through the records and the generic writer.
std::string recordsText(const std::vector<RawSpan>& spans, std::size_t maxLevels = kMaxSpanLevels) {
  // Passes buildSpanTree's result to the records-based writer from the testing header; comparing
  // getTraceText against this checks the hand-written JSON against the generic encoder, flat lists
  // and notes included.
  return tools::recordsText(buildSpanTree(spans, maxLevels));
}

// Each case is checked through both buildSpanTree and spanTreeNodes, so the printed tree and the
// walks of other tools see the same spans.
TEST(BuildSpanTreeTest, ShapesFollowTheStoresOrderAndParentLinks) {
  struct Case {
    std::string name;
    std::vector<RawSpan> spans;
    std::string want;
  };
  // In "repeated ID with a parent hides the parentless one", the span r with parent x means no
  // span r is a root, and x is not in the trace, so nothing is left. In "loop without a root",
  // both spans have a parent, so neither is a root.
  const std::vector<Case> cases = {
      {"siblings keep the trace's order", {raw("b", "r"), raw("r"), raw("a", "r")}, "r(b,a)"},
      {"roots keep the trace's order", {raw("x"), raw("r"), raw("c", "x")}, "x(c),r"},
      {"deeper levels", {raw("r"), raw("a", "r"), raw("b", "a"), raw("c", "r")}, "r(a(b),c)"},
      {"root never stored", {raw("a", "gone"), raw("b", "a")}, ""},
      {"missing parent drops the subtree",
       {raw("r"), raw("a", "r"), raw("o", "lost"), raw("p", "o")},
       "r(a)"},
      {"parent link names a later span", {raw("c", "r"), raw("r")}, "r(c)"},
      // With IDs repeated, the parentless r is no root because the other r has a parent, and
      // both copies of a receive the child b.
      {"repeated IDs share children",
       {raw("top"), raw("a", "top"), raw("a", "top"), raw("b", "a")},
       "top(a(b),a(b))"},
      {"repeated ID with a parent hides the parentless one", {raw("r"), raw("r", "x")}, ""},
      // a's child is the other span with ID a, whose child would be itself again.
      {"loop is cut on the path", {raw("r"), raw("a", "r"), raw("a", "a")}, "r(a(a))"},
      {"loop without a root", {raw("x", "y"), raw("y", "x")}, ""},
      {"empty trace", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape(buildSpanTree(c.spans).Spans), c.want);
    EXPECT_EQ(shapeOfNodes(c.spans, spanTreeNodes(c.spans)), c.want);
  }
}

// With the per-span cap, the 81 spans here may produce at most 81 * kMaxNodesPerSpan = 324 nodes,
// against the 2^41 an uncapped walk would build.
TEST(BuildSpanTreeTest, RepeatedIDsCannotMultiplyTheTreeWithoutBound) {
  // Two spans per ID on each of 40 levels: every copy would get both copies of the next
  // level, 2^41 nodes in all.
  std::vector<RawSpan> spans{raw("l0")};
  for (int level = 1; level <= 40; ++level)
    for (int copy = 0; copy < 2; ++copy)
      spans.push_back(raw("l" + std::to_string(level), "l" + std::to_string(level - 1)));
  const auto roots = buildSpanTree(spans).Spans;
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_LE(countNodes(roots), spans.size() * kMaxNodesPerSpan);
  // Both copies of l1 hang under the single l0, so the root still has exactly two children; it is
  // only deeper down that the cap cuts copies.
  EXPECT_EQ(roots[0].Children.size(), 2u);
}

TEST(BuildSpanTreeTest, SpansBelowTheLevelBoundAreListedFlat) {
  // A chain of n spans, the first under parent, IDs prefix0, prefix1, …
  auto chain = [](std::vector<RawSpan>& out, std::string prefix, std::string parent, int n) {
    for (int i = 0; i < n; ++i) {
      std::string id = prefix + std::to_string(i);
      out.push_back(raw(id, parent));
      parent = std::move(id);
    }
  };
  // r with seven chains of three below it: 22 spans. With maxLevels 2, each chain head sits at
  // level 2 and lists its two descendants flat, so seven spans need naming, five more than
  // kMaxFlatNamed allows in full.
  std::vector<RawSpan> seven{raw("r")};
  for (int b = 0; b < 7; ++b) chain(seven, "b" + std::to_string(b) + "_", "r", 3);

  struct Case {
    std::string name;
    std::vector<RawSpan> spans;
    std::size_t maxLevels;
    std::string want;
    std::string named;  // the end of the note; empty: no note
  };
  // In "a chain" at maxLevels 2, r is level 1 and a level 2; b and c sit under a, flat, b naming a
  // and c naming b, in depth-first order.
  const std::vector<Case> cases = {
      {"a chain",
       {raw("r"), raw("a", "r"), raw("b", "a"), raw("c", "b")},
       2,
       "r(a(b<a,c<b))",
       "in the children of span a"},
      {"one level",
       {raw("r"), raw("a", "r"), raw("b", "a")},
       1,
       "r(a<r,b<a)",
       "in the children of span r"},
      {"several roots",
       {raw("r"), raw("a", "r"), raw("b", "a"), raw("x"), raw("y", "x"), raw("z", "y")},
       1,
       "r(a<r,b<a),x(y<x,z<y)",
       "in the children of spans r, x"},
      {"as deep as the bound", {raw("r"), raw("a", "r"), raw("b", "a")}, 3, "r(a(b))", ""},
      {"only the deep branch",
       {raw("r"), raw("a", "r"), raw("x", "a"), raw("y", "x"), raw("b", "r")},
       2,
       "r(a(x<a,y<x),b)",
       "in the children of span a"},
      {"siblings stay in order, depth-first",
       {raw("r"), raw("a", "r"), raw("x", "a"), raw("y", "a"), raw("x1", "x"), raw("y1", "y")},
       1,
       "r(a<r,x<a,x1<x,y<a,y1<y)",
       "in the children of span r"},
      // The loop is cut on the whole path, the flat part included, and r is named once for
      // both of its places.
      {"loop and repeated IDs",
       {raw("top"), raw("r", "top"), raw("r", "top"), raw("a", "r"), raw("a", "a")},
       2,
       "top(r(a<r,a<a),r(a<r,a<a))",
       "in the children of span r"},
      {"many named, the rest counted", seven, 2,
       "r(b0_0(b0_1<b0_0,b0_2<b0_1),b1_0(b1_1<b1_0,b1_2<b1_1),b2_0(b2_1<b2_0,b2_2<b2_1),"
       "b3_0(b3_1<b3_0,b3_2<b3_1),b4_0(b4_1<b4_0,b4_2<b4_1),b5_0(b5_1<b5_0,b5_2<b5_1),"
       "b6_0(b6_1<b6_0,b6_2<b6_1))",
       "in the children of spans b0_0, b1_0, b2_0, b3_0, b4_0 and 2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GetTraceResult tree = buildSpanTree(c.spans, c.maxLevels);
    EXPECT_EQ(shape(tree.Spans), c.want);
    // An empty expected ending means no span reached the bound, and then the note must be empty,
    // not just any text.
    if (c.named.empty()) {
      EXPECT_EQ(tree.Note, "");
    } else {
      EXPECT_THAT(tree.Note, ::testing::EndsWith(c.named));
    }
    // The direct writer must match the records for trees with flat lists and notes too.
    EXPECT_EQ(getTraceText(c.spans, c.maxLevels), recordsText(c.spans, c.maxLevels));
  }
  // The full note for the first case: the level bound, the flat listing rule, then the spans
  // named.
  EXPECT_EQ(buildSpanTree(cases[0].spans, 2).Note,
            "the tree nests 2 levels deep: the spans below level 2 are listed flat, depth-first "
            "and each with its parent_span_id, in the children of span a");
}

// maxLevels equals the chain's length, so nothing is listed flat and the tree is 100,000 spans
// deep.
TEST(BuildSpanTreeTest, LongChainsAndWideFansNeedNoStack) {
  // Without the level bound, as deep as the trace is long.
  constexpr int kSpans = 100'000;
  std::vector<RawSpan> chain;
  chain.reserve(kSpans);
  for (int i = 0; i < kSpans; ++i)
    chain.push_back(raw("s" + std::to_string(i), i == 0 ? "" : "s" + std::to_string(i - 1)));
  {
    // roots is destroyed at the end of this block; Span's destructor has to take it apart without
    // recursion, or this depth would overflow the stack.
    auto roots = buildSpanTree(chain, kSpans).Spans;
    ASSERT_EQ(roots.size(), 1u);
    int depth = 1;
    // Walks first children in a loop rather than recursing, counting the root as depth 1.
    for (const Span* s = &roots[0]; !s->Children.empty(); s = &s->Children[0]) ++depth;
    EXPECT_EQ(depth, kSpans);
  }  // the records go without recursion
  {
    // {"spans":[{"children":[{"children":[…{"duration":…}],"duration":…}…]}
    const std::string text = getTraceText(chain, kSpans);
    // Keys are written in ascending order, so every span with children opens with {"children":[.
    // All 99,999 spans but the deepest have one child, giving kSpans - 1 matches.
    std::size_t opened = 0;
    for (auto at = text.find(R"({"children":[)"); at != std::string::npos;
         at = text.find(R"({"children":[)", at + 1))
      ++opened;
    EXPECT_EQ(opened, static_cast<std::size_t>(kSpans - 1));
    EXPECT_TRUE(text.starts_with(R"({"spans":[{"children":[{"children":[)"));
    // trace_id is the last key of a span, so the text ends with the root's trace_id closing the
    // spans array and the object.
    EXPECT_TRUE(text.ends_with(R"("trace_id":"t1"}]})"));
    // The deepest span has no children, so its first key is duration; raw() sets no duration,
    // written as "0s".
    EXPECT_NE(text.find(R"([{"duration":"0s","operation_name":"op-s99999")"), std::string::npos);
  }
  {
    // A fan of 10,000: one root with 9,999 children, which must keep the store's order up to the
    // last.
    constexpr int kFan = 10'000;
    std::vector<RawSpan> fan{raw("s0")};
    for (int i = 1; i < kFan; ++i) fan.push_back(raw("s" + std::to_string(i), "s0"));
    auto roots = buildSpanTree(fan).Spans;
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].Children.size(), static_cast<std::size_t>(kFan - 1));
    EXPECT_EQ(roots[0].Children.back().SpanID, "s" + std::to_string(kFan - 1));
  }
}

TEST(RawToSpanTest, TagsAndLogFieldsKeepTheirLastValue) {
  RawSpan s = raw("a");
  s.Tapwire = "tapwire-sip";
  s.StartTime = Instant(std::chrono::milliseconds(1'714'564'800'999));
  s.Duration = std::chrono::microseconds(1'001);
  // "a" is repeated, so the map keeps its last value, "2".
  s.Tags = {{"a", "1"}, {"b", "x"}, {"a", "2"}};
  s.Logs = {{Instant(std::chrono::seconds(1'714'564'801)), {{"event", "ring"}, {"event", "ack"}}},
            {Instant(std::chrono::seconds(1'714'564'802)), {}}};
  const Span got = rawToSpan(s);
  EXPECT_EQ(got.SpanID, "a");
  EXPECT_EQ(got.TraceID, "t1");
  EXPECT_EQ(got.OperationName, "op-a");
  EXPECT_EQ(got.Tapwire, "tapwire-sip");
  // Compared through timeText rather than fixed text because start times are written in the local
  // zone.
  EXPECT_EQ(got.StartTime, timeText(s.StartTime));
  // 1,001 microseconds reads as "1.001ms".
  EXPECT_EQ(got.Duration, "1.001ms");
  EXPECT_EQ(got.Tags, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
  ASSERT_EQ(got.Logs.size(), 2u);
  EXPECT_EQ(got.Logs[0].Timestamp, timeText(s.Logs[0].Timestamp));
  EXPECT_EQ(got.Logs[0].Fields, (std::map<std::string, std::string>{{"event", "ack"}}));
  // A log with no fields is still kept, with an empty map.
  EXPECT_TRUE(got.Logs[1].Fields.empty());
  EXPECT_TRUE(got.Children.empty());
}

TEST(GetTraceTextTest, WritesWhatTheRecordsHold) {
  RawSpan root = raw("r");
  // Keys and values that need JSON escaping, a repeated key ("z", last value "wins"), and a byte
  // that is not valid UTF-8, which the text must carry as U+FFFD.
  root.Tags = {{"z", "last"}, {"k", "v"}, {"<&>", "a\"b"}, {"z", "wins"}, {"é", "\xff"}};
  root.StartTime = Instant(std::chrono::milliseconds(1'714'564'800'123));
  root.Duration = std::chrono::microseconds(1'500);
  RawSpan child = raw("c", "r");
  child.Tapwire = "tapwire-sip";
  child.Logs = {
      {Instant(std::chrono::seconds(0)), {}},
      {Instant(std::chrono::seconds(1)), {{"event", "ring"}, {"b", "1"}, {"event", "ack"}}}};
  RawSpan leaf = raw("l");
  struct Case {
    std::string name;
    std::vector<RawSpan> spans;
  };
  const Case cases[] = {
      {"empty", {}},
      {"optional members only when filled", {root, child, leaf}},
      {"orphan dropped", {raw("r"), raw("o", "missing"), raw("c", "r")}},
      // A loop cut off at the first step leaves no empty "children".
      {"loop", {raw("r"), raw("a", "r"), raw("a", "a"), raw("b", "b")}},
      {"shared IDs share children", {raw("r"), raw("x", "r"), raw("x", "r"), raw("y", "x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getTraceText(c.spans), recordsText(c.spans));
  }
  // An empty trace still has a "spans" array, and no note.
  EXPECT_EQ(getTraceText({}), R"({"spans":[]})");
  const json looped = json::parse(getTraceText(cases[3].spans));
  // The cut span is written with no "children" key at all, not an empty array.
  EXPECT_FALSE(looped["spans"][0]["children"][0]["children"][0].contains("children"));
  const json filled = json::parse(getTraceText(cases[1].spans));
  EXPECT_EQ(filled["spans"][0]["tags"]["z"], "wins");
  EXPECT_EQ(filled["spans"][0]["tags"]["é"], "\ufffd");
  // Log fields are written with keys ascending and a repeated key at its last value.
  EXPECT_EQ(filled["spans"][0]["children"][0]["logs"][1]["fields"],
            (json{{"b", "1"}, {"event", "ack"}}));
  // The root l, the second in the answer, has no tags, logs or children, so none of those keys
  // appear.
  EXPECT_FALSE(filled["spans"][1].contains("tags"));
  EXPECT_FALSE(filled["spans"][1].contains("logs"));
  EXPECT_FALSE(filled["spans"][1].contains("children"));
}

// get_trace through the MCP server against the fake store.
class GetTraceToolTest : public ::testing::Test {
 protected:
  // The store and server are shared by every test of the suite; SetUp puts the store's faults,
  // request log and not-found mode back to their defaults, so tests do not depend on their order.
  static void SetUpTestSuite() {
    store = new fakejaeger::Server(fakejaeger::voipDataset(kNow));
    server = new mcpserver::Server({"tapwire-mcp", "test"});
    AddGetTraceTool(*server, std::make_shared<jaegerclient::Client>(store->url()));
  }
  static void TearDownTestSuite() {
    delete server;
    delete store;
  }
  void SetUp() override {
    store->clearFaults();
    store->clearRequests();
    store->setNotFound(fakejaeger::NotFound::Status404);
  }

  // The tool's answer: the structured result, or the tool error's text.
  static json call(mcpserver::Server& s, const json& args) {
    // Runs the call on a fiber, the way the server serves it. A tool error comes back as its text;
    // otherwise the text content must parse to the same JSON as structuredContent.
    mcpserver::SessionState session;
    auto reply = fiber::call([&] {
      return s.handle(session, "tools/call", {{"name", "get_trace"}, {"arguments", args}}, {});
    });
    EXPECT_TRUE(reply.has_value()) << reply.error().message;
    if (!reply) return nullptr;
    const json result = json::parse(*reply);
    if (result.value("isError", false)) return result["content"][0]["text"];
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()),
              result["structuredContent"]);
    return result["structuredContent"];
  }

  // Floored to whole seconds, and the fake store's dataset is built relative to this instant.
  static inline const Instant kNow =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  static fakejaeger::Server* store;
  static mcpserver::Server* server;
};

fakejaeger::Server* GetTraceToolTest::store = nullptr;
mcpserver::Server* GetTraceToolTest::server = nullptr;

TEST_F(GetTraceToolTest, AnswersTheTraceAsATree) {
  const fakejaeger::Trace& answered = store->dataset().byLabel("call.answered");
  const json got = call(*server, {{"trace_id", answered.traceID}});
  ASSERT_TRUE(got.is_object()) << got;
  ASSERT_EQ(got["spans"].size(), 1u);
  const json& root = got["spans"][0];
  EXPECT_EQ(root["operation_name"], "voip.call");
  EXPECT_EQ(root["tapwire"], "tapwire-sip");
  EXPECT_EQ(root["trace_id"], answered.traceID);
  EXPECT_EQ(root["duration"], "1m33.5s");
  EXPECT_EQ(root["tags"]["voip.sip.final_response"], "200");
  EXPECT_EQ(root["tags"]["voip.recording.pcap"], "true");
  std::vector<std::string> children;
  for (const json& c : root["children"]) children.push_back(c["span_id"]);
  std::vector<std::string> want;
  // The answered call's spans all hang under its first span, so the root's children are the rest
  // of the spans in the dataset's order.
  for (std::size_t i = 1; i < answered.spans.size(); ++i) want.push_back(answered.spans[i].spanID);
  EXPECT_EQ(children, want);
  EXPECT_EQ(root["children"][3]["tapwire"], "tapwire-rtp");
  EXPECT_EQ(root["children"][3]["tags"]["rtp.ssrc"], "3.054199e+08");  // an int64 tag
  // One request to the store: the trace fetched by ID.
  EXPECT_EQ(store->targets(), std::vector<std::string>{"/api/traces/" + answered.traceID});
}

TEST_F(GetTraceToolTest, OddTracesStillAnswer) {
  const auto& data = store->dataset();
  {
    SCOPED_TRACE("root never stored");
    // The trace's root span is never stored, so every span is left out and the answer is an empty
    // list.
    EXPECT_EQ(call(*server, {{"trace_id", data.byLabel("call.orphaned").traceID}}),
              json::parse(R"({"spans":[]})"));
  }
  {
    SCOPED_TRACE("a span that only follows from another is a root");
    const json got = call(*server, {{"trace_id", data.byLabel("call.follows").traceID}});
    ASSERT_EQ(got["spans"].size(), 2u) << got;
    EXPECT_EQ(got["spans"][0]["operation_name"], "voip.call");
    EXPECT_EQ(got["spans"][0]["children"][0]["operation_name"], "voip.call.sip.request");
    // A span linked only by a follows-from reference has no parent here and becomes a second root,
    // after the call's root.
    EXPECT_EQ(got["spans"][1]["operation_name"], "voip.fraud.check");
  }
  {
    SCOPED_TRACE("values of every JSON type");
    const json got = call(*server, {{"trace_id", data.byLabel("call.odd_values").traceID}});
    const json& tags = got["spans"][0]["tags"];
    // Tag values of non-string JSON types come back as text, as shown in these expectations.
    EXPECT_EQ(tags["voip.callee.number"], "<nil>");
    EXPECT_EQ(tags["sip.sdp.media.codec"], "[PCMU PCMA]");
    EXPECT_EQ(tags["voip.carrier"], "map[carrier:vivo country:BR]");
    EXPECT_EQ(tags["a"], "2");
    EXPECT_EQ(tags["voip.sip.final_response"], "487");
    const json& logs = got["spans"][0]["logs"];
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["fields"], json::parse(R"({"event":"queued","size":"1024"})"));
    EXPECT_EQ(logs[1]["fields"], json::object());
  }
}

TEST_F(GetTraceToolTest, FailuresReadAsTheStoreAnsweredThem) {
  const std::string noTrace =
      "jaegerclient get_trace: no trace with ID abc in the window the store keeps; "
      "search_traces lists trace IDs";
  // A 404 from the store and an answer with empty data read the same.
  EXPECT_EQ(call(*server, {{"trace_id", "abc"}}), noTrace);
  store->setNotFound(fakejaeger::NotFound::EmptyData);
  EXPECT_EQ(call(*server, {{"trace_id", "abc"}}), noTrace);
  // Not a trace ID: the store is not asked, and a SIP Call-ID is pointed to a tag search.
  const std::size_t asked = store->targets().size();
  // Spaces and punctuation, a SIP Call-ID, 33 hex digits (one more than allowed), and a quote that
  // must come back escaped by base::quote.
  const std::string notIDs[] = {" a/b?c %d é", "a84b4c76e66710@pc33.example.com",
                                std::string(33, 'a'), "abc\""};
  for (const std::string& id : notIDs) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call(*server, {{"trace_id", id}}),
              base::quote(id) + " is not a trace ID (1 to 32 hex digits); for a SIP Call-ID, " +
                  "search_traces {\"tags\": {\"voip.call_id\": " + base::quote(id) +
                  "}} finds its call's trace");
  }
  // None of the bad IDs reached the store.
  EXPECT_EQ(store->targets().size(), asked);
  store->failNext(502, "bad gateway");
  EXPECT_EQ(call(*server, {{"trace_id", "abc"}}), "jaegerclient get_trace: HTTP 502: bad gateway");
  store->garbageNext();
  EXPECT_THAT(call(*server, {{"trace_id", "abc"}}).get<std::string>(),
              ::testing::StartsWith("jaegerclient get_trace: invalid JSON: "));
  // Four fetches in all: the two not-found answers, the 502 and the garbage.
  EXPECT_EQ(store->targets(), (std::vector<std::string>{"/api/traces/abc", "/api/traces/abc",
                                                        "/api/traces/abc", "/api/traces/abc"}));

  mcpserver::Server unconfigured({"tapwire-mcp", "test"});
  AddGetTraceTool(unconfigured, nullptr);
  EXPECT_EQ(call(unconfigured, {{"trace_id", "abc"}}), "jaeger: MCP_JAEGER_ADDR not configured");
  // The tool without a client fails before any request, so the store's count stays at four.
  EXPECT_EQ(store->targets().size(), 4u);
}

// A chain of spans from the store, each the child of the one before and each with a log, so
// that the deepest span nests as deep as any can.
fakejaeger::Trace chainTrace(Instant now, int spans) {
  // The trace ID is fixed, which asFetched below relies on when it asks a second store for a chain
  // of another length.
  fakejaeger::Trace t;
  t.traceID = "dee9dee9dee9dee90000000000000001";
  // The chain starts a minute before now; span i starts 250 microseconds after span i - 1 and
  // lasts 1.5 ms.
  const fakejaeger::Micros start = fakejaeger::micros(now) - 60'000'000;
  auto id = [](int i) {
    std::string hex = "5fa0000000000000";
    // Writes i in hex into the last digits of the prefix: for i = 26, 26 % 16 = 10 gives 'a' in
    // the last place and 1 the one before, so "5fa000000000001a".
    for (int at = 15, v = i; v > 0; --at, v /= 16)
      hex[static_cast<std::size_t>(at)] = "0123456789abcdef"[v % 16];
    return hex;
  };
  for (int i = 0; i < spans; ++i) {
    fakejaeger::Span s;
    s.spanID = id(i);
    s.operation = i == 0 ? "voip.call" : "voip.call.sip.request";
    s.service = "tapwire-sip";
    s.start = start + i * 250;
    s.duration = 1'500;
    s.tags = {{"sip.method", "INFO"}};
    s.logs = {{s.start + 100, {{"event", "retransmit"}}}};
    // Each span but the first is the child of the one before, making a single chain.
    if (i > 0) s.refs = {{"CHILD_OF", id(i - 1)}};
    t.spans.push_back(std::move(s));
  }
  return t;
}

// A chain as deep as the store can make it comes back nested down to the level bound and flat
// below it, so that the whole message stays far within what JSON readers take (our transport's
// bound; Python's reader recurses once per level), with every span once and the note naming
// where the flat list began. A chain as deep as the bound is answered as it always was.
TEST(GetTraceDeepTest, DeepTracesStayWithinTheNestingBound) {
  const Instant now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  constexpr int kSpans = 1'000;
  fakejaeger::Dataset data;
  data.traces.push_back(chainTrace(now, kSpans));
  const fakejaeger::Trace& chain = data.traces.back();
  fakejaeger::Server store(data);
  mcpserver::Server server({"tapwire-mcp", "test"});
  AddGetTraceTool(server, std::make_shared<jaegerclient::Client>(store.url()));
  mcpserver::SessionState session;
  const json params = {{"name", "get_trace"}, {"arguments", {{"trace_id", chain.traceID}}}};
  const auto reply = fiber::call([&] { return server.handle(session, "tools/call", params, {}); });
  ASSERT_TRUE(reply.has_value()) << reply.error().message;

  // The message as it goes out.
  const std::string message = R"({"jsonrpc":"2.0","id":1,"result":)" + *reply + "}";
  // Measured on the whole JSON-RPC message, with its envelope, since that is what a reader has to
  // parse.
  const std::size_t depth = jsonrpc::nestingDepth(message);
  // With kMaxSpanLevels at 100, the answer may nest at most 208 levels.
  EXPECT_LE(depth, 2 * kMaxSpanLevels + 8);
  EXPECT_LT(depth, jsonrpc::kMaxNesting / 2);

  const json result = json::parse(*reply);
  ASSERT_FALSE(result.value("isError", false)) << result["content"][0]["text"];
  const json& tree = result["structuredContent"];
  EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), tree);
  // The nested part holds the first kMaxSpanLevels spans, so the span at index 99 is the last
  // nested one, and its children hold the flat list.
  const std::string last = chain.spans[kMaxSpanLevels - 1].spanID;
  EXPECT_EQ(tree["note"], "the tree nests " + std::to_string(kMaxSpanLevels) +
                              " levels deep: the spans below level " +
                              std::to_string(kMaxSpanLevels) +
                              " are listed flat, depth-first and each with its parent_span_id, "
                              "in the children of span " +
                              last);

  // Down the nested levels, then along the flat list: the chain in its order, each span once,
  // each under (or naming) the one before.
  std::vector<std::string> seen;
  const json* at = &tree["spans"];
  // Goes down while a level holds one span with children; the loop stops at the flat list, whose
  // spans have none.
  while (at->size() == 1 && (*at)[0].contains("children")) {
    seen.push_back((*at)[0]["span_id"]);
    EXPECT_FALSE((*at)[0].contains("parent_span_id"));
    at = &(*at)[0]["children"];
  }
  EXPECT_EQ(seen.size(), kMaxSpanLevels);
  EXPECT_EQ(seen.back(), last);
  // Each flat span names the span before it in the chain as its parent, and none has children.
  for (const json& s : *at) {
    EXPECT_FALSE(s.contains("children"));
    EXPECT_EQ(s["parent_span_id"], seen.back());
    seen.push_back(s["span_id"]);
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSpans));
  for (int i = 0; i < kSpans; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], chain.spans[static_cast<std::size_t>(i)].spanID);

  // As deep as the bound: nested all the way, as written without one.
  auto asFetched = [&](int n) {
    fakejaeger::Dataset one;
    one.traces.push_back(chainTrace(now, n));
    fakejaeger::Server shallowStore(std::move(one));
    auto got = jaegerclient::Client(shallowStore.url()).GetTrace({}, chain.traceID);
    EXPECT_TRUE(got.has_value());
    return got ? std::move(got->Spans) : std::vector<RawSpan>{};
  };
  const std::vector<RawSpan> shallow = asFetched(static_cast<int>(kMaxSpanLevels));
  ASSERT_EQ(shallow.size(), kMaxSpanLevels);
  const std::string text = getTraceText(shallow);
  // A chain exactly kMaxSpanLevels deep gives the same text as with a bound above its length:
  // nothing is flattened and there is no note.
  EXPECT_EQ(text, getTraceText(shallow, shallow.size() + 1));
  EXPECT_FALSE(json::parse(text).contains("note"));
  EXPECT_EQ(text.find("parent_span_id"), std::string::npos);
}

// Traces large enough to be shaped and framed on the offload pool give the answer that the
// same call gives with every step in place (off a fiber nothing is offloaded).
TEST(GetTraceLargeTest, OffloadedAnswersMatchTheInPlaceOnes) {
  const Instant now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const int sizes[] = {
      1,
      static_cast<int>(kHeavySpans) - 1,  // shaped on the loop
      static_cast<int>(kHeavySpans),      // shaped off it, framed on it
      20'000,                             // all of it off the loop: megabytes of text
  };
  for (const int spans : sizes) {
    SCOPED_TRACE(spans);
    fakejaeger::Dataset data;
    data.traces.push_back(fakejaeger::largeTrace(now, spans));
    data.processTags = {{"tapwire-sip", {{"ip", "10.1.0.11"}}}};
    fakejaeger::Server store(std::move(data));
    mcpserver::Server server({"tapwire-mcp", "test"});
    AddGetTraceTool(server, std::make_shared<jaegerclient::Client>(store.url()));
    const json params = {{"name", "get_trace"},
                         {"arguments", {{"trace_id", std::string(fakejaeger::kLargeTraceID)}}}};
    mcpserver::SessionState session;
    const auto served =
        fiber::call([&] { return server.handle(session, "tools/call", params, {}); });
    // Off a fiber, every step runs in place, so this is the answer to compare against.
    const auto inPlace = server.handle(session, "tools/call", params, {});
    ASSERT_TRUE(served.has_value()) << served.error().message;
    ASSERT_TRUE(inPlace.has_value()) << inPlace.error().message;
    EXPECT_TRUE(*served == *inPlace)
        << "answers of " << served->size() << " and " << inPlace->size() << " bytes differ";

    // And the answer holds the whole trace: every span once, under its parent.
    const json result = json::parse(*served);
    ASSERT_FALSE(result.value("isError", false)) << result["content"][0]["text"];
    const json& tree = result["structuredContent"];
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), tree);
    ASSERT_EQ(tree["spans"].size(), 1u);
    int seen = 0;
    bool parentsRight = true;
    // Walks the answer with its own stack, so the traversal does not depend on the tree's depth.
    std::vector<const json*> todo{&tree["spans"][0]};
    while (!todo.empty()) {
      const json& s = *todo.back();
      todo.pop_back();
      ++seen;
      const std::string id = s["span_id"];
      if (!s.contains("children")) continue;
      for (const json& c : s["children"]) {
        // Span i hangs under span (i - 1) / 10; IDs count up from 0x1a26e00000000000.
        const auto child = std::stoull(c["span_id"].get<std::string>(), nullptr, 16) & 0xFFFFFF;
        const auto parent = std::stoull(id, nullptr, 16) & 0xFFFFFF;
        // With ten children per span, span 25 hangs under span (25 - 1) / 10 = 2.
        parentsRight = parentsRight && (child - 1) / 10 == parent;
        todo.push_back(&c);
      }
    }
    // Every span of the trace appears once, since the walk counts each node it pops.
    EXPECT_EQ(seen, spans);
    EXPECT_TRUE(parentsRight);
  }
}

}  // namespace
}  // namespace tapwire::tools
