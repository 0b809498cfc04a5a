#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Registers the resources, prompts, metric tools and trace tools, in that order, the tools
// under limits. jaeger is null when no trace store is configured.
void registerAll(mcpserver::Server& server, const promclient::Client& prom,
                 std::shared_ptr<const jaegerclient::Client> jaeger,
                 const tools::ToolLimits& limits = {});

// The tools' limits as the settings give them.
tools::ToolLimits toolLimits(const config& cfg);

// Everything newServer builds; the MCP server must outlive the HTTP server that routes to it.
struct App {
  std::shared_ptr<selfmetrics::Metrics> metrics;
  std::unique_ptr<mcpserver::Server> mcp;
  std::unique_ptr<httpserver::Server> http;
};

// What serving needs beyond the settings, made at start-up where making it can fail.
struct Extras {
  // Fed by the servers and the stores' clients; made by newServer when null. The store
  // clients given to newServer report to it when their transports were given
  // metrics->storeObserver("prometheus") and ("jaeger").
  std::shared_ptr<selfmetrics::Metrics> metrics;
  // The token /mcp (and /metrics with MCP_AUTH_METRICS) requires; open when empty.
  httpserver::TokenSource token;
};

// The transport of one store's client: the settings' limits, compression and headers, the
// observer that counts its requests, and the memory budget both stores' answers share (none
// when null).
httpclient::Options storeTransport(const config& cfg, std::chrono::nanoseconds timeout,
                                   std::vector<httpclient::Header> headers,
                                   std::shared_ptr<const httpclient::Observer> observer,
                                   std::shared_ptr<httpclient::BodyBudget> budget = {});

// Builds the MCP server with ping and every tool, resource and prompt, and the HTTP server
// that carries it at /mcp beside the manifest, /healthz, /readyz and /metrics; nothing
// listens yet. jaeger is null when no trace store is configured.
App newServer(const promclient::Client& prom, std::shared_ptr<const jaegerclient::Client> jaeger,
              const config& cfg, Extras extras = {});

}  // namespace tapwire
