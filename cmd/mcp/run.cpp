#include <cstdio>
#include <vector>

#include "cmd/mcp/config.hpp"
#include "cmd/mcp/main.hpp"
#include "cmd/mcp/register.hpp"
#include "internal/platform/logging/logging.hpp"
#include "internal/platform/promclient/client.hpp"

namespace tapwire {
namespace {

base::Result<void> run(httpserver::Server& server, const config& cfg) {
  std::vector<logging::Attr> attrs{{"version", TAPWIRE_VERSION}, {"addr", cfg.listenAddr}};
  // Said only when on, so that the usual start line stays as it is.
  if (cfg.stateless) attrs.push_back({"stateless", "true"});
  logging::Log(logging::Level::Info, "tapwire-mcp starting", attrs);
  return server.run();
}

}  // namespace

int runMain() {
  const config cfg = loadConfig();
  logging::Setup(cfg.logLevel, cfg.logFormat);
  httpclient::Options transport;
  transport.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.prometheusTimeout);
  transport.maxBodyBytes = cfg.maxAnswerBytes;
  transport.bodyLimitHint =
      " (MCP_MAX_ANSWER_BYTES): narrow the query (a shorter range, a larger step, a more "
      "selective selector or an aggregation)";
  auto prom = promclient::New(cfg.prometheusAddr, transport);
  if (!prom) {
    logging::Error("prometheus client", {{"err", prom.error().text}});
    return 1;  // supervisors must see a failed start as a failure
  }
  App app = newServer(*prom, cfg);
  auto served = run(*app.http, cfg);
  logging::Error("server stopped", {{"err", served.error().text}});
  return 1;
}

}  // namespace tapwire
