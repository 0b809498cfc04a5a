/*
 * Tests the filter-value bound from end to end through the assembled server. The fixture loads the
 * settings with MCP_MAX_FILTER_VALUE_LENGTH unset, so the declared 1024 applies. It builds the
 * server in front of a fake trace store holding a generated VoIP dataset and a fake metric store
 * that answers an empty vector, and calls tools through the MCP server's handle on a fiber.
 * kBounded lists every bounded argument with its tool, the path an error names and a builder of
 * its arguments. The tests check refusal at 1025 characters before any store request, service at
 * 1024, no bound on queries or selectors, where maxLength shows, and the tools' read-only
 * annotations.
 */
#include "cmd/mcp/register.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/fiber/fiber.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/fakejaeger/server.hpp"
#include "testutil/scoped_env.hpp"

namespace tapwire {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The server as it starts with the declared default bound, in front of both stores.
class FilterValueBoundTest : public ::testing::Test {
 protected:
  FilterValueBoundTest()
      : jaegerStore_(fakejaeger::voipDataset(std::chrono::system_clock::now())),
        promStore_(200, R"({"status":"success","data":{"resultType":"vector","result":[]}})") {
    // The unset scope ends with the constructor, after loadConfig has already read the default.
    const testutil::ScopedEnv unset("MCP_MAX_FILTER_VALUE_LENGTH", std::nullopt);
    config cfg = loadConfig();
    // Port 0 would let the system choose; newServer does not listen in any case.
    cfg.listenAddr = "127.0.0.1:0";
    auto prom =
        promclient::New(promStore_.url(), storeTransport(cfg, cfg.prometheusTimeout, {}, nullptr));
    auto jaeger =
        jaegerclient::New(jaegerStore_.url(), storeTransport(cfg, cfg.jaegerTimeout, {}, nullptr));
    // gtest's fatal ASSERT cannot be used in a constructor, so this check is an EXPECT.
    EXPECT_TRUE(prom && jaeger);
    prom_ = std::make_unique<promclient::Client>(std::move(*prom));
    app_ = newServer(*prom_, std::make_shared<const jaegerclient::Client>(std::move(*jaeger)), cfg);
  }

  json call(std::string_view tool, const json& args) {
    // Each call gets a fresh SessionState, so nothing carries over between calls.
    mcpserver::SessionState session;
    const auto reply = fiber::call([&] {
      return app_.mcp->handle(session, "tools/call", {{"name", tool}, {"arguments", args}}, {});
    });
    EXPECT_TRUE(reply.has_value());
    // The reply text parses to the tool result, which holds isError and content.
    return reply ? json::parse(*reply) : json();
  }

  fakejaeger::Server jaegerStore_;
  testutil::FakeHttp promStore_;
  std::unique_ptr<promclient::Client> prom_;
  App app_;
};

// Every name, label, tag and ID a tool copies into its requests or its answer.
struct boundedArgument {
  std::string_view tool;
  // A path ending in ": propertyNames" marks a bound on tag keys rather than tag values.
  std::string_view path;  // as the error names it
  json (*args)(const std::string& value);
};

// Each entry puts the value at exactly one argument. The list_trace_tag_values entries also give
// tag_name "x", so the only long value is the one under test.
const boundedArgument kBounded[] = {
    {"voip_kpis", "/operation_id",
     [](const std::string& v) {
       return json{{"operation_id", v}};
     }},
    {"voip_kpis", "/tapwire",
     [](const std::string& v) {
       return json{{"tapwire", v}};
     }},
    {"voip_kpis", "/group_by/0",
     [](const std::string& v) {
       return json{{"group_by", {v}}};
     }},
    {"list_label_values", "/label_name",
     [](const std::string& v) {
       return json{{"label_name", v}};
     }},
    {"get_metric_metadata", "/metric",
     [](const std::string& v) {
       return json{{"metric", v}};
     }},
    {"search_traces", "/tapwire",
     [](const std::string& v) {
       return json{{"tapwire", v}};
     }},
    {"search_traces", "/operation",
     [](const std::string& v) {
       return json{{"operation", v}};
     }},
    {"search_traces", "/operation_id",
     [](const std::string& v) {
       return json{{"operation_id", v}};
     }},
    {"search_traces", "/number",
     [](const std::string& v) {
       return json{{"number", v}};
     }},
    {"search_traces", "/tags/voip.call.state",
     [](const std::string& v) {
       return json{{"tags", {{"voip.call.state", v}}}};
     }},
    {"search_traces", "/tags: propertyNames",
     [](const std::string& v) {
       return json{{"tags", {{v, "failed"}}}};
     }},
    {"list_trace_tags", "/tapwire",
     [](const std::string& v) {
       return json{{"tapwire", v}};
     }},
    {"list_trace_tag_values", "/tag_name",
     [](const std::string& v) {
       return json{{"tag_name", v}};
     }},
    {"list_trace_tag_values", "/tapwire",
     [](const std::string& v) {
       return json{{"tag_name", "x"}, {"tapwire", v}};
     }},
    {"list_trace_tag_values", "/operation",
     [](const std::string& v) {
       return json{{"tag_name", "x"}, {"operation", v}};
     }},
    {"list_trace_tag_values", "/tags/operation_id",
     [](const std::string& v) {
       return json{{"tag_name", "x"}, {"tags", {{"operation_id", v}}}};
     }},
    {"get_trace", "/trace_id",
     [](const std::string& v) {
       return json{{"trace_id", v}};
     }},
    {"get_call_flow", "/trace_id",
     [](const std::string& v) {
       return json{{"trace_id", v}};
     }},
};

TEST_F(FilterValueBoundTest, LongerValuesAreRefusedBeforeAnyRequest) {
  // 1025 is one over the default bound. The expected error quotes the first 1024 bytes, an
  // ellipsis, the byte length, the character length and the bound.
  const std::string over(1025, '7');
  for (const boundedArgument& a : kBounded) {
    SCOPED_TRACE(std::string(a.tool) + " " + std::string(a.path));
    const json got = call(a.tool, a.args(over));
    EXPECT_EQ(got["isError"], true);
    EXPECT_EQ(got["content"][0]["text"],
              R"(validating "arguments": validating )" + std::string(a.path) + R"(: maxLength: ")" +
                  over.substr(0, 1024) +
                  "\u2026\" (1025 bytes) is 1025 characters long, want at most 1024");
  }
  // Neither store received a request: the arguments were refused while being validated, before any
  // tool body ran.
  EXPECT_THAT(promStore_.requests(), IsEmpty());
  EXPECT_THAT(jaegerStore_.targets(), IsEmpty());
}

TEST_F(FilterValueBoundTest, ValuesAtTheBoundAreServed) {
  const std::string at(1024, '7');
  for (const boundedArgument& a : kBounded) {
    SCOPED_TRACE(std::string(a.tool) + " " + std::string(a.path));
    const json got = call(a.tool, a.args(at));
    // The store may find nothing, or refuse an ID it cannot read; the bound let it be asked.
    EXPECT_THAT(got.dump(), Not(HasSubstr("maxLength")));
  }
  // Both stores received requests, so every value at the bound was passed on. Whatever the stores
  // answered, no maxLength refusal came back.
  EXPECT_THAT(jaegerStore_.targets(), Not(IsEmpty()));
  EXPECT_THAT(promStore_.requests(), Not(IsEmpty()));
}

// Queries and selectors are code, sent once and not written back: only the request body limit
// bounds them.
TEST_F(FilterValueBoundTest, QueriesAndSelectorsAreNotBounded) {
  // The label value is 2000 bytes, nearly twice the bound, and is placed in a query, a match
  // selector and a series selector.
  const std::string selector = "{job=\"" + std::string(2000, 'a') + "\"}";
  const std::pair<std::string_view, json> calls[] = {
      {"query_metrics", {{"query", "sum(" + selector + ")"}}},
      {"find_series", {{"match", selector}}},
      {"list_metric_names", {{"match", selector}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    const json got = call(tool, args);
    EXPECT_THAT(got.dump(), Not(HasSubstr("maxLength")));
  }
  // One metric store request per call, so none of the three was refused before reaching the store.
  EXPECT_EQ(promStore_.requests().size(), std::size(calls));
}

TEST_F(FilterValueBoundTest, InputSchemasShowTheBound) {
  mcpserver::SessionState session;
  const auto reply =
      fiber::call([&] { return app_.mcp->handle(session, "tools/list", json::object(), {}); });
  ASSERT_TRUE(reply.has_value());
  const json list = json::parse(*reply);
  std::vector<std::string> shown;
  for (const json& tool : list["tools"]) {
    for (const auto& [key, schema] : tool["inputSchema"]["properties"].items()) {
      // A property counts as bounded when its schema text holds maxLength 1024 anywhere. This also
      // catches a bound placed on array items or on property names.
      if (schema.dump().find("\"maxLength\":1024") != std::string::npos)
        shown.push_back(tool["name"].get<std::string>() + "." + key);
    }
  }
  std::vector<std::string> want;
  for (const boundedArgument& a : kBounded) {
    // The property is the path's first segment. For "/tags: propertyNames", find_first_of from
    // index 1 stops at 5, giving "tags"; "/group_by/0" gives "group_by".
    std::string key(a.path.substr(1, a.path.find_first_of("/:", 1) - 1));
    want.push_back(std::string(a.tool) + "." + key);
  }
  std::sort(want.begin(), want.end());
  // Several paths share a property, such as the two tags entries, so want is deduplicated. shown
  // already has one entry per property, so it is only sorted.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, want);
}

// A client decides from these whether a call needs the user's consent: every tool only reads.
TEST_F(FilterValueBoundTest, EveryToolIsTitledAndMarkedReadOnly) {
  mcpserver::SessionState session;
  const auto reply =
      fiber::call([&] { return app_.mcp->handle(session, "tools/list", json::object(), {}); });
  ASSERT_TRUE(reply.has_value());
  const json list = json::parse(*reply);
  ASSERT_THAT(list["tools"], Not(IsEmpty()));
  for (const json& tool : list["tools"]) {
    SCOPED_TRACE(tool["name"].dump());
    ASSERT_TRUE(tool.contains("title"));
    EXPECT_THAT(tool["title"].get<std::string>(), Not(IsEmpty()));
    // The annotations must equal exactly these three keys, with the title repeated and nothing
    // else added.
    EXPECT_EQ(tool["annotations"],
              json({{"title", tool["title"]}, {"readOnlyHint", true}, {"openWorldHint", false}}));
  }
}

}  // namespace
}  // namespace tapwire
