#include "internal/mcp/tools/jaeger.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/fiber/fiber.hpp"
#include "testutil/fakejaeger/server.hpp"

namespace tapwire::tools {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

json handle(mcpserver::Server& server, std::string_view method, const json& params) {
  mcpserver::SessionState session;
  auto reply = fiber::call([&] { return server.handle(session, method, params, {}); });
  EXPECT_TRUE(reply.has_value()) << reply.error().message;
  return reply ? json::parse(*reply) : json();
}

TEST(RegisterJaegerToolsTest, WithoutAnAddressEveryTraceToolRefusesAtOnce) {
  mcpserver::Server server({"tapwire-mcp", "test"});
  RegisterJaegerTools(server, nullptr, 0);

  const json list = handle(server, "tools/list", json::object());
  std::vector<std::string> names;
  for (const json& tool : list["tools"]) names.push_back(tool["name"]);
  EXPECT_THAT(names, ElementsAre("get_call_flow", "get_trace", "list_trace_tag_values",
                                 "list_trace_tags", "search_traces"));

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

TEST(RegisterJaegerToolsTest, TagFiltersAreObjectsAndRefuseNull) {
  mcpserver::Server server({"tapwire-mcp", "test"});
  RegisterJaegerTools(server, nullptr, 0);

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

TEST(RegisterJaegerToolsTest, AddressLosesItsTrailingSlashes) {
  const auto now = std::chrono::system_clock::now();
  fakejaeger::Server store(fakejaeger::voipDataset(now));
  mcpserver::Server server({"tapwire-mcp", "test"});
  auto client = jaegerclient::New(store.url() + "///", {});
  ASSERT_TRUE(client.has_value());
  RegisterJaegerTools(server, std::make_shared<const jaegerclient::Client>(std::move(*client)), 0);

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
  EXPECT_EQ(values["structuredContent"], json::parse(R"({"total":0,"values":[]})"));
}

}  // namespace
}  // namespace tapwire::tools
