#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/mcp/config.hpp"
#include "internal/mcp/tools/jaeger.hpp"
#include "internal/platform/promclient/client.hpp"
#include "internal/platform/selfmetrics/metrics.hpp"
#include "lib/httpserver/bearer.hpp"
#include "lib/httpserver/server.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire {

// The manifest served at /marketplace.json, fixed at build time.
std::string marketplaceManifest();

// Registers the resources, prompts, metric tools and trace tools, in that order.
// jaegerTransport carries the trace store's headers and the observer of its requests.
void registerAll(mcpserver::Server& server, const promclient::Client& prom,
                 std::string_view jaegerAddr, std::uint32_t maxScan,
                 std::uint64_t maxAnswerBytes = 0,
                 std::uint32_t callFlowMaxMessages = tools::kDefaultCallFlowMaxMessages,
                 const httpclient::Options& jaegerTransport = {});

// Everything newServer builds; the MCP server must outlive the HTTP server that routes to it.
struct App {
  std::shared_ptr<selfmetrics::Metrics> metrics;
  std::unique_ptr<mcpserver::Server> mcp;
  std::unique_ptr<httpserver::Server> http;
};

// What serving needs beyond the settings, made at start-up where making it can fail.
struct Extras {
  // Fed by the servers and the stores' clients; made by newServer when null. The metric
  // store client given to newServer reports to it when its transport was given
  // metrics->storeObserver("prometheus", …).
  std::shared_ptr<selfmetrics::Metrics> metrics;
  // The token /mcp (and /metrics with MCP_AUTH_METRICS) requires; open when empty.
  httpserver::TokenSource token;
};

// Builds the MCP server with ping and every tool, resource and prompt, and the HTTP server
// that carries it at /mcp beside the manifest, /healthz, /readyz and /metrics; nothing
// listens yet.
App newServer(const promclient::Client& prom, const config& cfg, Extras extras = {});

}  // namespace tapwire
