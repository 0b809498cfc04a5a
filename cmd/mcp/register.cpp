/*
 * Assembles the running server from a metric store client, an optional trace store client and the
 * settings. newServer makes or takes the self-metrics and builds the MCP server with ping and
 * every resource, prompt and store tool. It then builds an HTTP server routing /mcp through the
 * streamable handler beside static /marketplace.json and /healthz, a /readyz probe of the
 * configured stores, and /metrics rendered on each scrape. The token guard from Extras covers
 * /mcp, is handed to the ready handler, and covers /metrics only when authMetrics is set.
 * storeTransport and toolLimits turn settings into client options and tool limits.
 */
#include "cmd/mcp/register.hpp"

#include <tuple>

#include "internal/mcp/prompts.hpp"
#include "internal/mcp/resources.hpp"
#include "internal/mcp/tools/jaeger.hpp"
#include "internal/mcp/tools/prometheus.hpp"
#include "internal/platform/health/ready.hpp"
#include "internal/platform/logging/logging.hpp"
#include "lib/mcpserver/streamable.hpp"

#ifndef TAPWIRE_VERSION
// The version and registry host come from the build; a build that defines neither still compiles
// with these.
#define TAPWIRE_VERSION "(devel)"
#endif
#ifndef TAPWIRE_REGISTRY_HOST
#define TAPWIRE_REGISTRY_HOST "packages.example.invalid"
#endif

namespace tapwire {
namespace {

struct pingInput {
  static constexpr std::string_view kName = "pingInput";
  // An empty field tuple: ping takes no arguments.
  static constexpr auto fields() { return std::tuple{}; }
};

struct pingOutput {
  bool Pong = false;

  static constexpr std::string_view kName = "pingOutput";
  // The answer's one field, written under the JSON key pong.
  static constexpr auto fields() { return std::tuple{record::field("pong", &pingOutput::Pong)}; }
};

// ping: a health check that needs no store.
void AddPingTool(mcpserver::Server& server) {
  // The handler ignores both its context and its input and always answers true. It therefore works
  // with neither store reachable, unlike every other tool.
  mcpserver::AddTool<pingInput, pingOutput>(
      server,
      {.name = "ping",
       .title = "Health check",
       .annotations = mcpserver::kReadOnlyTool,
       .description = "health check"},
      [](const mcpserver::CallContext& /*ctx*/,
         const pingInput& /*in*/) -> base::Result<pingOutput> { return pingOutput{.Pong = true}; });
}

}  // namespace

std::string marketplaceManifest() {
  // The registry host is spliced between two raw strings, so the manifest text is fixed once the
  // build has set TAPWIRE_REGISTRY_HOST.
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
                 std::shared_ptr<const jaegerclient::Client> jaeger,
                 const tools::ToolLimits& limits) {
  mcp::RegisterResources(server, prom);
  mcp::RegisterPrompts(server);
  tools::RegisterPrometheusTools(server, prom, limits);
  // jaeger is moved into the trace tools; the metric client is only borrowed by reference, so the
  // caller keeps it alive.
  tools::RegisterJaegerTools(server, std::move(jaeger), limits);
}

tools::ToolLimits toolLimits(const config& cfg) {
  return {.maxScan = cfg.jaegerMaxScan,
          .maxRankScan = cfg.jaegerMaxRankScan,
          .callFlowMaxMessages = cfg.callFlowMaxMessages,
          .maxStoreRequests = cfg.maxStoreRequestsPerCall,
          .answerBudget = cfg.toolAnswerBudget};
}

httpclient::Options storeTransport(const config& cfg, std::chrono::nanoseconds timeout,
                                   std::vector<httpclient::Header> headers,
                                   std::shared_ptr<const httpclient::Observer> observer,
                                   std::shared_ptr<httpclient::BodyBudget> budget) {
  httpclient::Options o;
  // duration_cast truncates to whole milliseconds: 2500 µs becomes 2 ms, and the 150s default
  // becomes 150000 ms.
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  o.maxBodyBytes = cfg.maxAnswerBytes;
  o.compression = cfg.storeCompression;
  o.headers = std::move(headers);
  o.observer = std::move(observer);
  o.bodyBudget = std::move(budget);
  // The hint is added to the error raised when the shared answer budget is full. It tells the
  // caller which setting set the budget and that waiting may be enough.
  o.budgetHint =
      " (MCP_MAX_ANSWER_MEMORY): other calls are reading large answers; try again shortly, or "
      "narrow the query";
  return o;
}

App newServer(const promclient::Client& prom, std::shared_ptr<const jaegerclient::Client> jaeger,
              const config& cfg, Extras extras) {
  App app;
  // The caller's metrics are used when given, so store clients built with its store observers
  // report into the same registry that /metrics renders.
  app.metrics = extras.metrics ? std::move(extras.metrics)
                               : std::make_shared<selfmetrics::Metrics>(TAPWIRE_VERSION);
  app.mcp = std::make_unique<mcpserver::Server>(
      mcpserver::Implementation{"tapwire-mcp", TAPWIRE_VERSION},
      record::SchemaOptions{.maxLength = cfg.maxFilterValueLength});
  app.mcp->setObserver(app.metrics->mcpObserver());
  AddPingTool(*app.mcp);
  registerAll(*app.mcp, prom, std::move(jaeger), toolLimits(cfg));
  app.http = std::make_unique<httpserver::Server>(httpserver::Options{
      .addr = cfg.listenAddr,
      .headerTimeout = std::chrono::seconds(10),
      .threads = cfg.ioThreads,
      .idleTimeout = cfg.idleTimeout,
      .bodyTimeout = cfg.bodyTimeout,
      .diagnostic = [](std::string_view text) { logging::diagnostic(text); },
      .observer = app.metrics->httpObserver(),
  });
  // A default Guard leaves a route open; it takes the bearer check only when a token source was
  // given.
  httpserver::Guard guard;
  if (extras.token) guard = httpserver::BearerGuard(extras.token);
  auto mcpHandler =
      mcpserver::NewStreamableHTTPHandler(*app.mcp, {.sessionIdle = cfg.sessionIdle,
                                                     .maxSessions = cfg.maxSessions,
                                                     .maxCalls = cfg.maxCalls,
                                                     .maxCallsPerSession = cfg.maxCallsPerSession,
                                                     .stateless = cfg.stateless});
  app.http->route("/mcp", mcpHandler, guard);
  app.http->routeStatic("/marketplace.json",
                        httpserver::StaticResponse{
                            .status = 200,
                            .headers = {{"Content-Type", "application/json"},
                                        {"Cache-Control", "public, max-age=3600"}},
                            .body = marketplaceManifest(),
                        });
  app.http->routeStatic("/healthz", httpserver::StaticResponse{
                                        .status = 200,
                                        .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                                    {"Cache-Control", "no-store"}},
                                        .body = "ok\n",
                                    });
  std::vector<health::Store> stores{
      {"prometheus", cfg.prometheusAddr, true, cfg.prometheusHeaders}};
  if (!cfg.jaegerAddr.empty())
    stores.push_back({"jaeger", cfg.jaegerAddr, false, cfg.jaegerHeaders});
  httpclient::Options probeTransport;
  // readyTimeout 0 means no limit, so the connect timeout is set only for a positive one; a 2s
  // setting bounds both connecting and the whole probe.
  probeTransport.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.readyTimeout);
  if (probeTransport.timeout.count() > 0) probeTransport.connectTimeout = probeTransport.timeout;
  // Probe answers are capped at 1 MiB.
  probeTransport.maxBodyBytes = 1 << 20;
  app.http->route("/readyz", health::NewReadyHandler(std::make_shared<health::ReadyProbe>(
                                                         std::move(stores), probeTransport),
                                                     guard));
  // The lambda holds shared copies of the metrics and the MCP handler, keeping both alive for as
  // long as the route exists.
  app.http->routeFunc(
      "/metrics",
      [metrics = app.metrics, mcpHandler] {
        // Sessions that idled out are ended when a request comes; a scrape must not count them.
        mcpserver::EndIdleSessions(*mcpHandler);
        return httpserver::StaticResponse{
            .status = 200,
            .headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}},
            .body = metrics->render(),
        };
      },
      cfg.authMetrics ? guard : httpserver::Guard{});
  return app;
}

}  // namespace tapwire
