#pragma once

// Test helper: the six metric tools registered on an MCP server, called the way a client calls
// them (tools/call through the server, so arguments and results pass their schemas and the
// result is the JSON the assistant reads).

#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mcp/tools/prometheus.hpp"
#include "internal/platform/promclient/client.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::tools::metrictest {

struct ToolAnswer {
  bool isError = false;
  std::string text;           // the text block: the result JSON, or the error text
  nlohmann::json structured;  // structuredContent; null for an error
  std::string rpcError;       // set when the call failed as a protocol error instead
};

class MetricTools {
 public:
  explicit MetricTools(std::string_view storeURL, const ToolLimits& limits = {})
      : client(mustNew(storeURL)), server(mcpserver::Implementation{"test", "v0"}) {
    RegisterPrometheusTools(server, *client, limits);
    session.id = "test";
    session.protocolVersion = std::string(mcpserver::kLatestVersion);
  }

  ToolAnswer call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                  std::stop_token stop = {}) {
    const nlohmann::json params = {{"name", name}, {"arguments", std::move(args)}};
    // On a fiber, as the server runs every call.
    const mcpserver::Reply reply = fiber::call([&] {
      return server.handle(session, "tools/call", params, mcpserver::CallContext{stop, session.id});
    });
    ToolAnswer out;
    if (!reply) {
      out.rpcError = reply.error().message;
      return out;
    }
    const nlohmann::json result = nlohmann::json::parse(*reply);
    out.isError = result.value("isError", false);
    out.text = result["content"][0]["text"].get<std::string>();
    out.structured = result.value("structuredContent", nlohmann::json());
    if (!out.isError) {
      // The text block is the same JSON as the structured content.
      EXPECT_EQ(nlohmann::json::parse(out.text), out.structured) << name;
    }
    return out;
  }

 private:
  static std::unique_ptr<promclient::Client> mustNew(std::string_view url) {
    auto c = promclient::New(url);
    if (!c) {
      ADD_FAILURE() << c.error().text;
      std::abort();
    }
    return std::make_unique<promclient::Client>(std::move(*c));
  }

  std::unique_ptr<promclient::Client> client;
  mcpserver::Server server;
  mcpserver::SessionState session;
};

}  // namespace tapwire::tools::metrictest
