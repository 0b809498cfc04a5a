#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/mcp/config.hpp"
#include "internal/mcp/tools/jaeger.hpp"
#include "internal/platform/promclient/client.hpp"
#include "lib/httpserver/server.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire {

// The manifest served at /marketplace.json, fixed at build time.
std::string marketplaceManifest();

// Registers the resources, prompts, metric tools and trace tools, in that order.
void registerAll(mcpserver::Server& server, const promclient::Client& prom,
                 std::string_view jaegerAddr, std::uint32_t maxScan,
                 std::uint64_t maxAnswerBytes = 0,
                 std::uint32_t callFlowMaxMessages = tools::kDefaultCallFlowMaxMessages);

// Everything newServer builds; the MCP server must outlive the HTTP server that routes to it.
struct App {
  std::unique_ptr<mcpserver::Server> mcp;
  std::unique_ptr<httpserver::Server> http;
};

// Builds the MCP server with ping and every tool, resource and prompt, and the HTTP server
// that carries it at /mcp beside the manifest; nothing listens yet.
App newServer(const promclient::Client& prom, const config& cfg);

}  // namespace tapwire
