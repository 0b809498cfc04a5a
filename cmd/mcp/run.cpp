#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cmd/mcp/config.hpp"
#include "cmd/mcp/main.hpp"
#include "cmd/mcp/register.hpp"
#include "internal/platform/auth/token.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "internal/platform/logging/logging.hpp"
#include "internal/platform/promclient/client.hpp"
#include "lib/httpclient/response_reader.hpp"

namespace tapwire {
namespace {

std::string graceText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Serves until the listener fails or a stop signal's graceful stop is done. The first SIGTERM
// or SIGINT starts the stop; a second one ends it at once.
base::Result<void> run(httpserver::Server& server, const config& cfg) {
  std::vector<logging::Attr> attrs{{"version", TAPWIRE_VERSION}, {"addr", cfg.listenAddr}};
  // Said only when on, so that the usual start line stays as it is.
  if (cfg.stateless) attrs.push_back({"stateless", "true"});
  logging::Log(logging::Level::Info, "tapwire-mcp starting", attrs);
  if (auto ok = server.listen(); !ok) return ok;
  std::atomic<bool> served{false};
  std::thread signals([&server, &served, grace = cfg.shutdownGrace] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int seen = 0;
    while (!served.load()) {
      const timespec wait{0, 50'000'000};
      const int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig < 0) continue;
      const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
      if (seen++ == 0) {
        logging::Info("stopping: no new connections; calls in flight may finish",
                      {{"signal", name}, {"grace", graceText(grace)}});
        server.shutdown(grace);
      } else {
        logging::Warn("stopping at once", {{"signal", name}});
        server.stop();
      }
    }
  });
  auto served_ = server.serve();
  served = true;
  signals.join();
  if (!served_ && server.stopping()) return base::Ok();  // cut short by a second signal
  return served_;
}

// Whether the listen address takes connections from other machines: an empty host listens
// on every interface.
bool listensBeyondLoopback(std::string_view addr) {
  const auto colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return false;
  return !host.starts_with("127.");
}

}  // namespace

int runMain() {
  // The logger takes its two settings first, so that warnings about the others come in the
  // chosen form (a JSON reader must not meet a plain line first).
  auto env = [](const char* name, const char* def) {
    const char* v = std::getenv(name);
    return std::string_view(v != nullptr ? v : def);
  };
  logging::Setup(env("MCP_LOG_LEVEL", "info"), env("MCP_LOG_FORMAT", "logfmt"));
  const config cfg = loadConfig();
  logging::Setup(cfg.logLevel, cfg.logFormat);
  if (!cfg.invalid.empty()) {
    logging::Error("invalid settings", {{"err", cfg.invalid}});
    return 1;
  }
  Extras extras;
  if (cfg.authToken) {
    auto token = std::make_shared<const std::string>(*cfg.authToken);
    extras.token = [token] { return token; };
  } else if (!cfg.authTokenFile.empty()) {
    auto file = auth::TokenFile::Open(cfg.authTokenFile);
    if (!file) {
      logging::Error("MCP_AUTH_TOKEN_FILE", {{"err", file.error().text}});
      return 1;
    }
    extras.token = [file = *file] { return file->current(); };
  } else if (listensBeyondLoopback(cfg.listenAddr)) {
    logging::Warn(
        "listening beyond loopback without MCP_AUTH_TOKEN or MCP_AUTH_TOKEN_FILE: anyone who "
        "reaches the address can query the stores",
        {{"addr", cfg.listenAddr}});
  }
  extras.metrics = std::make_shared<selfmetrics::Metrics>(TAPWIRE_VERSION);

  // Both store clients are made here, the same way, so that a bad address fails the start.
  // Their answers share one memory budget.
  std::shared_ptr<httpclient::BodyBudget> budget;
  if (cfg.maxAnswerMemory > 0)
    budget = std::make_shared<httpclient::BodyBudget>(cfg.maxAnswerMemory);
  httpclient::Options promTransport =
      storeTransport(cfg, cfg.prometheusTimeout, cfg.prometheusHeaders,
                     extras.metrics->storeObserver("prometheus"), budget);
  promTransport.bodyLimitHint =
      " (MCP_MAX_ANSWER_BYTES): narrow the query (a shorter range, a larger step, a more "
      "selective selector or an aggregation)";
  auto prom = promclient::New(cfg.prometheusAddr, promTransport);
  if (!prom) {
    logging::Error("prometheus client", {{"err", prom.error().text}});
    return 1;  // supervisors must see a failed start as a failure
  }
  std::shared_ptr<const jaegerclient::Client> jaeger;
  if (!cfg.jaegerAddr.empty()) {
    httpclient::Options jaegerTransport = storeTransport(
        cfg, cfg.jaegerTimeout, cfg.jaegerHeaders, extras.metrics->storeObserver("jaeger"), budget);
    auto made = jaegerclient::New(cfg.jaegerAddr, jaegerTransport);
    if (!made) {
      logging::Error("jaeger client", {{"err", made.error().text}});
      return 1;
    }
    jaeger = std::make_shared<const jaegerclient::Client>(std::move(*made));
  }
  App app = newServer(*prom, std::move(jaeger), cfg, std::move(extras));
  auto served = run(*app.http, cfg);
  if (served) {
    logging::Info("server stopped");
    return 0;
  }
  logging::Error("server stopped", {{"err", served.error().text}});
  return 1;
}

}  // namespace tapwire
