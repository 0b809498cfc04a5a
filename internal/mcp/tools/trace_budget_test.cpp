// The trace tools keep their answers within the answer budget, cut at whole items with a note,
// and sorted searches page without offering a trace twice: every call goes through the server
// and the store's HTTP API, as a client's does.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mcp/tools/jaeger.hpp"
#include "internal/mcp/tools/timeexpr.hpp"
#include "lib/fiber/fiber.hpp"
#include "testutil/fakejaeger/server.hpp"

namespace tapwire::tools {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

const Instant kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
constexpr std::string_view kLongCallID = "10a6ca1100000000000000000000000f";
constexpr int kLargeSpans = 600;

// A call refreshed by UPDATE for hours: an INVITE, its answers, and then request and answer
// pairs, far more messages than the default answer holds.
fakejaeger::Trace longCall() {
  const fakejaeger::Micros start = fakejaeger::micros(kNow) - 50 * 60 * 1'000'000LL;
  fakejaeger::Trace t;
  t.traceID = std::string(kLongCallID);
  t.label = "long";
  auto span = [&](std::string op, fakejaeger::Micros at, std::vector<fakejaeger::Tag> tags) {
    fakejaeger::Span s{.spanID = "5" + std::to_string(t.spans.size()),
                       .operation = std::move(op),
                       .service = "tapwire-sip",
                       .start = start + at,
                       .duration = 1'000,
                       .tags = std::move(tags)};
    if (!t.spans.empty()) s = std::move(s).childOf("50");
    t.spans.push_back(std::move(s));
  };
  const std::vector<fakejaeger::Tag> from = {{"sip.from", "<sip:100@pbx.example>"},
                                             {"sip.to", "<sip:5551234@trunk.example>"}};
  auto req = [&](fakejaeger::Micros at, std::string method) {
    auto tags = from;
    tags.push_back({"sip.method", std::move(method)});
    span("voip.call.sip.request", at, std::move(tags));
  };
  auto resp = [&](fakejaeger::Micros at, std::string cseq) {
    auto tags = from;
    tags.push_back({"sip.response_code", "200"});
    tags.push_back({"sip.reason", "OK"});
    tags.push_back({"sip.cseq_method", std::move(cseq)});
    span("voip.call.sip.response", at, std::move(tags));
  };
  span("voip.call", 0, {{"voip.call.state", "completed"}});
  req(0, "INVITE");
  resp(500'000, "INVITE");
  for (int i = 1; i <= 300; ++i) {
    req(i * 30'000'000LL, "UPDATE");
    resp(i * 30'000'000LL + 20'000, "UPDATE");
  }
  req(301 * 30'000'000LL, "BYE");
  return t;
}

// One store for the whole program: the VoIP dataset, a trace of hundreds of spans and a long
// call.
class TraceBudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fakejaeger::Dataset data = fakejaeger::voipDataset(kNow);
    data.traces.push_back(fakejaeger::largeTrace(kNow, kLargeSpans));
    data.traces.push_back(longCall());
    store = new fakejaeger::Server(std::move(data));
    store->setNow(kNow);
  }
  static void TearDownTestSuite() { delete store; }

  struct answer {
    std::string text;  // what the model reads
    json out;          // the structured answer, or the error text
  };

  static answer call(const ToolLimits& limits, const std::string& tool, const json& args) {
    mcpserver::Server server({"tapwire-mcp", "test"});
    RegisterJaegerTools(server, std::make_shared<const jaegerclient::Client>(store->url()), limits);
    mcpserver::SessionState session;
    auto reply = fiber::call([&] {
      return server.handle(session, "tools/call", {{"name", tool}, {"arguments", args}}, {});
    });
    EXPECT_TRUE(reply.has_value()) << reply.error().message;
    if (!reply) return {};
    const json result = json::parse(*reply);
    const std::string text = result["content"][0]["text"];
    if (result.value("isError", false)) return {text, text};
    return {text, result["structuredContent"]};
  }

  static std::string window() {
    return R"("start":")" + timeTextNano(fakejaeger::busyStart(kNow)) + R"(","end":")" +
           timeTextNano(fakejaeger::busyEnd(kNow)) + R"(")";
  }

  // Follows next_end until has_more is false, counting how often each trace was offered.
  static std::map<std::string, int> pageThrough(const ToolLimits& limits, const json& args) {
    std::map<std::string, int> seen;
    json page = args;
    for (int pages = 0; pages < 300; ++pages) {
      const answer a = call(limits, "search_traces", page);
      EXPECT_TRUE(a.out.is_object()) << a.out;
      if (!a.out.is_object()) break;
      if (limits.answerBudget > 0) {
        EXPECT_LE(a.text.size(), limits.answerBudget);
      }
      if (a.out["traces"].is_array())
        for (const json& t : a.out["traces"]) ++seen[t["trace_id"]];
      if (!a.out.value("has_more", false)) return seen;
      page["end"] = a.out["next_end"];
    }
    ADD_FAILURE() << "paging did not end";
    return seen;
  }

  static fakejaeger::Server* store;
};

fakejaeger::Server* TraceBudgetTest::store = nullptr;

// Every tool's answer stays within the budget, cut at whole items with a note that says what
// was left out; an answer within the budget is the same, byte for byte, as without one.
TEST_F(TraceBudgetTest, AnswersStayWithinTheBudget) {
  const std::string answered = store->dataset().byLabel("call.answered").traceID;
  struct Case {
    std::string name;
    std::string tool;
    json args;
    std::size_t budget;
    std::function<void(const json&)> cut;  // null: the answer fits and is not cut
  };
  const Case cases[] = {
      {"a plain search of a large limit", "search_traces",
       json::parse(R"({"start":"-3h","limit":200})"), 20'000,
       [](const json& out) {
         EXPECT_TRUE(out["has_more"].get<bool>());
         EXPECT_THAT(out["note"].get<std::string>(),
                     HasSubstr("traces, the newest: repeat with end=next_end"));
         // The newest are kept, and next_end lies below all of them.
         for (const json& t : out["traces"]) {
           // A trace whose root was never stored shows no start of its own.
           if (t["start_time"].get<std::string>().starts_with("0001-")) continue;
           EXPECT_GT(t["start_time"].get<std::string>(), out["next_end"].get<std::string>());
         }
       }},
      {"a sorted search of a large limit", "search_traces",
       json::parse(R"({"start":"-3h","limit":200,"order_by":"duration"})"), 10'000,
       [](const json& out) {
         EXPECT_THAT(out["note"].get<std::string>(), HasSubstr("ranked traces"));
         std::vector<double> d;
         for (const json& t : out["traces"]) d.push_back(t.value("duration_s", 0.0));
         EXPECT_TRUE(std::is_sorted(d.rbegin(), d.rend()));
       }},
      {"a small search", "search_traces",
       json::parse(R"({"tapwire":"tapwire-sip","start":"-1h","limit":5})"), 40'000, nullptr},
      {"a trace of hundreds of spans",
       "get_trace",
       {{"trace_id", std::string(fakejaeger::kLargeTraceID)}},
       40'000,
       [](const json& out) {
         ASSERT_EQ(out["spans"].size(), 1u);
         EXPECT_EQ(out["spans"][0]["operation_name"], "voip.call");
         // The root's ten children come before any grandchild.
         EXPECT_EQ(out["spans"][0]["children"].size(), 10u);
         EXPECT_THAT(
             out["note"].get<std::string>(),
             ::testing::AllOf(HasSubstr("of the trace's 600 spans"), HasSubstr("get_call_flow")));
       }},
      {"a trace that fits", "get_trace", {{"trace_id", answered}}, 40'000, nullptr},
      {"a long call's flow",
       "get_call_flow",
       {{"trace_id", std::string(kLongCallID)}},
       8'000,
       [](const json& out) {
         EXPECT_GT(out["messages_omitted"].get<int>(), 500 - 200);
         EXPECT_EQ(out["messages"][0], "0 a→b INVITE");
         EXPECT_THAT(out["messages"].back().get<std::string>(), HasSubstr("BYE"));
         EXPECT_TRUE(out["timings"].contains("answer_s"));
       }},
      {"a call flow that fits", "get_call_flow", {{"trace_id", answered}}, 40'000, nullptr},
      {"many tag values",
       "list_trace_tag_values",
       {{"tag_name", "voip.caller.number"}, {"start", "-3h"}},
       1'500,
       [](const json& out) {
         EXPECT_TRUE(out["truncated"].get<bool>());
         EXPECT_FALSE(out["values"].empty());
         EXPECT_THAT(out["note"].get<std::string>(),
                     HasSubstr("values: repeat with offset=" +
                               std::to_string(out["values"].size()) + " for the next ones"));
       }},
      {"tag values that fit",
       "list_trace_tag_values",
       {{"tag_name", "voip.call.state"}, {"start", "-1h"}},
       40'000,
       nullptr},
      {"a listing of every tapwire",
       "list_trace_tags",
       {{"start", "-1h"}},
       400,
       [](const json& out) {
         EXPECT_THAT(out["note"].get<std::string>(), HasSubstr("the answer budget held "));
         EXPECT_FALSE(out["tapwires"].empty());
       }},
      {"a listing that fits", "list_trace_tags", {{"start", "-1h"}}, 40'000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const answer whole = call({.answerBudget = 0}, c.tool, c.args);
    const answer got = call({.answerBudget = c.budget}, c.tool, c.args);
    ASSERT_TRUE(got.out.is_object()) << got.out;
    EXPECT_LE(got.text.size(), c.budget);
    if (!c.cut) {
      EXPECT_EQ(got.text, whole.text);
      continue;
    }
    EXPECT_GT(whole.text.size(), c.budget);
    c.cut(got.out);
  }
}

// A search cut by the budget pages on from the last trace it showed: followed to the end, the
// pages offer every trace the uncut pages do, each once.
TEST_F(TraceBudgetTest, CutPagesLoseAndRepeatNothing) {
  const json searches[] = {
      json::parse("{" + window() + R"(,"tapwire":"tapwire-sip","limit":100})"),
      json::parse(R"({"start":"-3h","limit":60})"),
      json::parse("{" + window() + R"(,"mos_lt":2.5,"limit":50})"),
  };
  for (const json& args : searches) {
    SCOPED_TRACE(args.dump());
    const auto whole = pageThrough({.answerBudget = 0}, args);
    const auto cut = pageThrough({.answerBudget = 6'000}, args);
    EXPECT_GT(whole.size(), 40u);
    EXPECT_EQ(cut.size(), whole.size());
    for (const auto& [id, n] : cut) {
      EXPECT_EQ(n, 1) << id;
      EXPECT_TRUE(whole.contains(id)) << id;
    }
  }
}

// A sorted search ranks what it read and offers the best; the next page, ending at next_end,
// ranks the older part of the window: no trace is offered on two pages, whether it shares its
// start with the oldest read or came from a service that had no more.
TEST_F(TraceBudgetTest, SortedPagesNeverRepeatATrace) {
  struct Case {
    std::string args;
    std::uint32_t maxScan;
  };
  // Every tenth busy call shares its start with the one before: a scan of 99 traces stops
  // between two such twins, so the next page must read their start again.
  const Case cases[] = {
      {"{" + window() + R"(,"tapwire":"tapwire-sip","order_by":"mos","limit":150})", 99},
      {"{" + window() + R"(,"order_by":"duration","order_dir":"asc","limit":150})", 99},
      {"{" + window() + R"(,"tapwire":"tapwire-sip","order_by":"start_time","limit":5})", 99},
      {"{" + window() + R"(,"tapwire":"tapwire-sip","order_by":"mos","mos_lt":3,"limit":4})", 100},
      {R"({"start":"-3h","order_by":"duration","limit":3})", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto seen = pageThrough(
        {.maxScan = c.maxScan, .maxRankScan = c.maxScan, .answerBudget = 0}, json::parse(c.args));
    EXPECT_GT(seen.size(), 5u);
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  }
}

}  // namespace
}  // namespace tapwire::tools
