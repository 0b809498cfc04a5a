#include "cmd/mcp/register.hpp"

#include <tuple>

#include "internal/mcp/prompts.hpp"
#include "internal/mcp/resources.hpp"
#include "internal/mcp/tools/jaeger.hpp"
#include "internal/mcp/tools/prometheus.hpp"
#include "internal/platform/logging/logging.hpp"
#include "lib/mcpserver/streamable.hpp"

#ifndef TAPWIRE_VERSION
#define TAPWIRE_VERSION "(devel)"
#endif
#ifndef TAPWIRE_REGISTRY_HOST
#define TAPWIRE_REGISTRY_HOST "packages.example.invalid"
#endif

namespace tapwire {
namespace {

struct pingInput {
  static constexpr std::string_view kName = "pingInput";
  static constexpr auto fields() { return std::tuple{}; }
};

struct pingOutput {
  bool Pong = false;

  static constexpr std::string_view kName = "pingOutput";
  static constexpr auto fields() { return std::tuple{record::field("pong", &pingOutput::Pong)}; }
};

base::Result<pingOutput> ping(const mcpserver::CallContext& /*ctx*/, const pingInput& /*in*/) {
  return pingOutput{.Pong = true};
}

}  // namespace

std::string marketplaceManifest() {
  return std::string(R"({
  "name": "tapwire",
  "owner": {"name": "Korvel"},
  "plugins": [
    {
      "name": "skills",
      "description": "VoIP call quality and fraud analysis for Claude Code",
      "source": {
        "source": "npm",
        "package": "@korvel/tapwire",
        "registry": "https://)") +
         TAPWIRE_REGISTRY_HOST + R"(/api/packages/korvel/npm/"
      }
    }
  ]
})";
}

void registerAll(mcpserver::Server& server, const promclient::Client& prom,
                 std::string_view jaegerAddr, std::uint32_t maxScan, std::uint64_t maxAnswerBytes,
                 std::uint32_t callFlowMaxMessages) {
  mcp::RegisterResources(server, prom);
  mcp::RegisterPrompts(server);
  tools::RegisterPrometheusTools(server, prom);
  tools::RegisterJaegerTools(server, jaegerAddr, maxScan, maxAnswerBytes, callFlowMaxMessages);
}

App newServer(const promclient::Client& prom, const config& cfg) {
  App app;
  app.mcp = std::make_unique<mcpserver::Server>(
      mcpserver::Implementation{"tapwire-mcp", TAPWIRE_VERSION});
  mcpserver::AddTool<pingInput, pingOutput>(*app.mcp,
                                            {.name = "ping", .description = "health check"}, ping);
  registerAll(*app.mcp, prom, cfg.jaegerAddr, cfg.jaegerMaxScan, cfg.maxAnswerBytes,
              cfg.callFlowMaxMessages);

  app.http = std::make_unique<httpserver::Server>(httpserver::Options{
      .addr = cfg.listenAddr,
      .headerTimeout = std::chrono::seconds(10),
      .idleTimeout = cfg.idleTimeout,
      .bodyTimeout = cfg.bodyTimeout,
      .diagnostic = [](std::string_view text) { logging::diagnostic(text); },
  });
  app.http->route("/mcp",
                  mcpserver::NewStreamableHTTPHandler(*app.mcp, {.sessionIdle = cfg.sessionIdle,
                                                                 .maxSessions = cfg.maxSessions,
                                                                 .maxCalls = cfg.maxCalls,
                                                                 .stateless = cfg.stateless}));
  app.http->routeStatic("/marketplace.json",
                        httpserver::StaticResponse{
                            .status = 200,
                            .headers = {{"Content-Type", "application/json"},
                                        {"Cache-Control", "public, max-age=3600"}},
                            .body = marketplaceManifest(),
                        });
  return app;
}

}  // namespace tapwire
