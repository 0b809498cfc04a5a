/*
 * Drives the trace tools through the server's own tools/list and tools/call handling. Without a
 * client, every tool is still listed but refuses. Tag filter schemas are objects that reject null.
 * Against a fake Jaeger store, the tests check sampling coverage notes, trailing slashes on the
 * address, and the per-call store request budget across a crowded service list.
 */
#include "internal/mcp/tools/jaeger.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mcp/tools/timeexpr.hpp"
#include "lib/fiber/fiber.hpp"
#include "testutil/fakejaeger/server.hpp"

namespace tapwire::tools {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

// Each call runs inside fiber::call with a fresh SessionState, so no session state carries from
// one call to the next; a failed reply records a test failure and yields a null json.
json handle(mcpserver::Server& server, std::string_view method, const json& params) {
  mcpserver::SessionState session;
  auto reply = fiber::call([&] { return server.handle(session, method, params, {}); });
  EXPECT_TRUE(reply.has_value()) << reply.error().message;
  return reply ? json::parse(*reply) : json();
}

TEST(RegisterJaegerToolsTest, WithoutAnAddressEveryTraceToolRefusesAtOnce) {
  mcpserver::Server server({"tapwire-mcp", "test"});
  RegisterJaegerTools(server, nullptr);

  const json list = handle(server, "tools/list", json::object());
  std::vector<std::string> names;
  for (const json& tool : list["tools"]) names.push_back(tool["name"]);
  // The listing comes in name order, not the order in which RegisterJaegerTools adds the tools.
  EXPECT_THAT(names, ElementsAre("get_call_flow", "get_trace", "list_trace_tag_values",
                                 "list_trace_tags", "search_traces"));

  // Each argument set satisfies its tool's schema, including the required trace_id or tag_name, so
  // the refusal seen is the missing-store one and not a validation error.
  const std::pair<std::string, json> calls[] = {
      {"search_traces", json::object()},
      {"get_trace", {{"trace_id", "abc"}}},
      {"get_call_flow", {{"trace_id", "abc"}}},
      {"list_trace_tags", json::object()},
      {"list_trace_tag_values", {{"tag_name", "voip.caller.number"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    const json got = handle(server, "tools/call", {{"name", name}, {"arguments", args}});
    EXPECT_EQ(got["isError"], true);
    EXPECT_EQ(got["content"][0]["text"], "jaeger: MCP_JAEGER_ADDR not configured");
  }
}

// No store is given, yet the null tags fail first, because schema validation runs before the
// handler that would report the missing store.
TEST(RegisterJaegerToolsTest, TagFiltersAreObjectsAndRefuseNull) {
  mcpserver::Server server({"tapwire-mcp", "test"});
  RegisterJaegerTools(server, nullptr);

  const json list = handle(server, "tools/list", json::object());
  const std::pair<std::string, json> calls[] = {
      {"search_traces", {{"tags", nullptr}}},
      {"list_trace_tag_values", {{"tag_name", "voip.caller.number"}, {"tags", nullptr}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    json schema;
    for (const json& tool : list["tools"])
      if (tool["name"] == name) schema = tool["inputSchema"]["properties"]["tags"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], json({{"type", "string"}}));

    const json got = handle(server, "tools/call", {{"name", name}, {"arguments", args}});
    EXPECT_EQ(got["isError"], true);
    EXPECT_EQ(got["content"][0]["text"],
              R"(validating "arguments": validating /tags: type: <nil> has type "null", want )"
              R"("object")");
  }
}

// The discovery tools sample the newest traces of each service: when a sample stops short of
// the window's start, the answer says how much it read and over what time.
TEST(RegisterJaegerToolsTest, SamplesSayWhatTheyCovered) {
  // One whole-second instant feeds the dataset, the fake store's clock and the lower bound that
  // covered.to is checked against.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  fakejaeger::Server store(fakejaeger::voipDataset(now));
  store.setNow(now);
  mcpserver::Server server({"tapwire-mcp", "test"});
  auto client = jaegerclient::New(store.url(), {});
  ASSERT_TRUE(client.has_value());
  RegisterJaegerTools(server, std::make_shared<const jaegerclient::Client>(std::move(*client)));
  struct Case {
    std::string tool;
    json args;
    std::string noteEnd;  // empty: no coverage, no note
  };
  // Over -24h the busy service holds more than its 200-trace sample, so the answer carries covered
  // and a note; over -1h the sample reaches the window's start and neither appears.
  const Case cases[] = {
      // tapwire-sip holds the busy hour, far more than one sample.
      {"list_trace_tags", {{"start", "-24h"}}, "listed in catalog://operations"},
      {"list_trace_tag_values",
       {{"tag_name", "voip.caller.number"}, {"start", "-24h"}},
       "narrow by tapwire, operation, tags or a shorter window"},
      {"list_trace_tags", {{"start", "-1h"}}, ""},
      {"list_trace_tag_values", {{"tag_name", "voip.caller.number"}, {"start", "-1h"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const json got = handle(server, "tools/call", {{"name", c.tool}, {"arguments", c.args}});
    ASSERT_FALSE(got.contains("isError")) << got;
    const json& out = got["structuredContent"];
    if (c.noteEnd.empty()) {
      EXPECT_FALSE(out.contains("covered")) << out;
      EXPECT_FALSE(out.contains("note")) << out;
      continue;
    }
    ASSERT_TRUE(out.contains("covered")) << out;
    // More than 200 traces read shows the count sums the samples of several services, since each
    // sample holds at most 200.
    EXPECT_GT(out["covered"]["traces_read"].get<int>(), 200);
    // No end given: the sample reaches up to the moment of the call, which is not before now.
    EXPECT_GE(out["covered"]["to"].get<std::string>(), tools::timeTextNano(now));
    EXPECT_LT(out["covered"]["from"].get<std::string>(), out["covered"]["to"].get<std::string>());
    EXPECT_THAT(out["note"].get<std::string>(),
                ::testing::AllOf(::testing::StartsWith("sampled the newest 200 traces per tapwire"),
                                 ::testing::EndsWith(c.noteEnd)));
  }
}

// Naming a tapwire means the store is asked only for that service's traces, so exactly one request
// appears, and its path has a single slash after the address's three were dropped.
TEST(RegisterJaegerToolsTest, AddressLosesItsTrailingSlashes) {
  const auto now = std::chrono::system_clock::now();
  fakejaeger::Server store(fakejaeger::voipDataset(now));
  mcpserver::Server server({"tapwire-mcp", "test"});
  auto client = jaegerclient::New(store.url() + "///", {});
  ASSERT_TRUE(client.has_value());
  RegisterJaegerTools(server, std::make_shared<const jaegerclient::Client>(std::move(*client)));

  const json got =
      handle(server, "tools/call",
             {{"name", "list_trace_tags"}, {"arguments", {{"tapwire", "tapwire-fraud"}}}});
  ASSERT_FALSE(got.contains("isError")) << got;
  EXPECT_EQ(got["structuredContent"]["tapwires"][0]["tapwire"], "tapwire-fraud");
  EXPECT_THAT(store.targets(), ElementsAre("/api/traces?limit=200&service=tapwire-fraud"));

  const json values =
      handle(server, "tools/call",
             {{"name", "list_trace_tag_values"},
              {"arguments", {{"tag_name", "no.such.tag"}, {"tapwire", "tapwire-fraud"}}}});
  // A tag no trace carries gives an empty answer with total 0, not an error.
  EXPECT_EQ(values["structuredContent"], json::parse(R"({"total":0,"values":[]})"));
}

// A store listing hundreds of services: a call that names none reads as many as its store
// request budget allows and says what it covered; against a store of a few services, or with a
// tapwire named, the answer carries no note.
TEST(RegisterJaegerToolsTest, WalksOverEveryServiceStayWithinTheRequestBudget) {
  const auto now = std::chrono::system_clock::now();
  fakejaeger::Dataset many = fakejaeger::voipDataset(now);
  // Three real services plus 297 idle ones make the 300 the notes count.
  many.services = {"tapwire-fraud", "tapwire-rtp", "tapwire-sip"};
  for (int i = 0; i < 297; ++i) many.services.push_back("tapwire-idle-" + std::to_string(i));
  fakejaeger::Server crowded(std::move(many));
  fakejaeger::Server few(fakejaeger::voipDataset(now));

  struct Case {
    std::string tool;
    json args;
    std::string note;  // against the crowded store; empty: none
  };
  const std::string tail =
      " tapwires the trace store lists: one call makes at most 100 store requests "
      "(MCP_MAX_STORE_REQUESTS_PER_CALL); name a tapwire to narrow";
  // With 100 requests per call and one spent on the service list, 99 remain. One request per
  // service reads 99 of 300. Contains-mode number search needs caller, callee and traces, 3 per
  // service, so 99 / 3 = 33. Two number forms as caller and callee plus traces need 5, so 99 / 5 =
  // 19.
  const Case cases[] = {
      {"list_trace_tags", json::object(), "read the first 99 of 300" + tail},
      {"list_trace_tag_values",
       {{"tag_name", "voip.caller.number"}},
       "read the first 99 of 300" + tail},
      {"search_traces", json::object(), "searched the first 99 of 300" + tail},
      // Each service is asked for the number as caller and as callee, then for its traces.
      {"search_traces",
       {{"number", "1115551234"}, {"match_mode", "contains"}},
       "searched the first 33 of 300" + tail},
      // Two numbers (with and without the country code) each as caller and callee.
      {"search_traces",
       {{"number", "5511987654321"}, {"mos_lt", 5}},
       "searched the first 19 of 300" + tail},
      {"list_trace_tags", {{"tapwire", "tapwire-idle-7"}}, ""},
      {"search_traces", {{"tapwire", "tapwire-sip"}, {"number", "5511987654321"}}, ""},
  };
  // The same cases run against the crowded store and the small one; only the crowded store should
  // produce a budget note.
  for (fakejaeger::Server* store : {&crowded, &few}) {
    mcpserver::Server server({"tapwire-mcp", "test"});
    auto client = jaegerclient::New(store->url(), {});
    ASSERT_TRUE(client.has_value());
    RegisterJaegerTools(server, std::make_shared<const jaegerclient::Client>(std::move(*client)));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tool + " " + c.args.dump() + (store == &few ? " (few)" : " (crowded)"));
      // Cleared before each call so targets() counts only that call's requests.
      store->clearRequests();
      const json got = handle(server, "tools/call", {{"name", c.tool}, {"arguments", c.args}});
      ASSERT_FALSE(got.contains("isError")) << got;
      // The store never sees more than the 100 requests per call that the note names.
      EXPECT_LE(store->targets().size(), 100u);
      const std::string want = store == &crowded ? c.note : "";
      const std::string note = got["structuredContent"].value("note", "");
      // A scan or sample that stopped before the window's start adds what it covered.
      if (got["structuredContent"].contains("covered")) {
        // When coverage is added the note goes on past the budget text, so only its start is
        // compared, plus the pointer to covered.
        EXPECT_THAT(note, ::testing::StartsWith(want));
        EXPECT_THAT(note, ::testing::HasSubstr("(see covered)"));
      } else {
        EXPECT_EQ(note, want);
      }
    }
  }
}

}  // namespace
}  // namespace tapwire::tools
