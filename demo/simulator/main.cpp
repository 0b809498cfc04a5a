// simulator plays a small tapwire deployment for the demo: its metrics for a Prometheus server
// to scrape, the traces of the same calls through a Jaeger query API, and the history of the
// day before for backfilling. See usage() below.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "demo/simulator/metrics.hpp"
#include "demo/simulator/traces.hpp"
#include "demo/simulator/world.hpp"
#include "demo/tracestore/server.hpp"
#include "lib/httpserver/conn.hpp"
#include "lib/httpserver/server.hpp"

namespace {

using simulator::Micros;

// Printed to stderr on any argument error, after which main exits with 2.
constexpr char kUsage[] =
    R"(usage: simulator serve   [options]   serve metrics and traces until stopped
       simulator history --out FILE [options]
                                   write the day before the anchor as OpenMetrics text
                                   (for promtool tsdb create-blocks-from openmetrics)
options:
  --seed N              the world's seed (default 1): the same seed and anchor, the same world
  --anchor UNIX_SECONDS the instant incidents are placed from (default now); pass the same
                        one to history and serve
  --address IP          where to listen (default 127.0.0.1)
  --metrics-port N      /metrics in the Prometheus text format (default 9464)
  --jaeger-port N       the Jaeger query API (default 16686)
  --jaeger-write HOW    how trace answers go onto the wire: whole, head-then-body (default),
                        trickle, chunked, close-delimited or connection-close
  --step SECONDS        history: seconds between samples (default 60)
)";

// The defaults in effect when an option is not given; anchor is overwritten with the wall clock by
// parseArgs before any option is read.
struct options {
  std::string mode;
  std::uint64_t seed = 1;
  Micros anchor = 0;
  std::string address = "127.0.0.1";
  std::uint16_t metricsPort = 9464;
  std::uint16_t jaegerPort = 16686;
  // Taken from the trace store's own default, so leaving out --jaeger-write matches what that
  // store does.
  tracestore::Write jaegerWrite = tracestore::Options{}.write;
  std::string out;
  Micros step = 60 * simulator::kSecond;
};

// Succeeds only when the whole text parses into T: "12x" and "" fail, and so does a value out of
// T's range, such as "70000" for a port or "-1" for the seed.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && p == text.data() + text.size();
}

// Every option takes exactly one value, read by advancing i past it.
bool parseArgs(int argc, char** argv, options& o) {
  if (argc < 2) return false;
  o.mode = argv[1];
  if (o.mode != "serve" && o.mode != "history") return false;
  o.anchor = simulator::wallClock();
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given last with no value after it is rejected.
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    std::int64_t n = 0;
    if (arg == "--seed") {
      if (!parseNumber(value, o.seed)) return false;
    } else if (arg == "--anchor") {
      // The anchor must be positive whole seconds; it is stored in microseconds.
      if (!parseNumber(value, n) || n <= 0) return false;
      o.anchor = n * simulator::kSecond;
    } else if (arg == "--address") {
      o.address = value;
    } else if (arg == "--metrics-port") {
      if (!parseNumber(value, o.metricsPort)) return false;
    } else if (arg == "--jaeger-port") {
      if (!parseNumber(value, o.jaegerPort)) return false;
    } else if (arg == "--jaeger-write") {
      auto w = tracestore::parseWrite(value);
      if (!w) return false;
      o.jaegerWrite = *w;
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--step") {
      // The step must be a positive multiple of ten seconds: "60" is accepted and "65" rejected.
      if (!parseNumber(value, n) || n <= 0 || n % 10 != 0) return false;
      o.step = n * simulator::kSecond;
    } else {
      return false;
    }
  }
  // History mode needs --out; serve mode accepts but ignores it.
  return o.mode != "history" || !o.out.empty();
}

// Returns the process exit code: 0 on success, 1 when the file cannot be opened or written.
int writeHistory(const options& o, const simulator::World& world) {
  const auto began = std::chrono::steady_clock::now();
  // Truncates any existing file; binary mode keeps the line ends as written.
  std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "simulator: cannot write %s\n", o.out.c_str());
    return 1;
  }
  simulator::Recorder recorder(world);
  const std::size_t samples = recorder.writeHistory(out, world.anchor(), o.step);
  out.close();
  // The stream's state is checked again after close, so a write or flush failure during writing is
  // reported too.
  if (!out) {
    std::fprintf(stderr, "simulator: writing %s failed\n", o.out.c_str());
    return 1;
  }
  // Wall time of the whole run, taken from the steady clock so clock changes do not skew it.
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("simulator: %zu samples of %zu series in %s (%.1f s)\n", samples,
              recorder.seriesCount(), o.out.c_str(), took);
  return 0;
}

// Serves the recorder's values, brought up to the moment of each scrape.
class metricsHandler final : public httpserver::StreamHandler {
 public:
  // Catches the recorder up at construction, so the first scrape does not replay the history while
  // holding the lock.
  explicit metricsHandler(const simulator::World& world) : recorder_(world) {
    recorder_.advanceTo(simulator::wallClock());
  }

  // Advancing and rendering happen under one lock, since scrapes may overlap on one recorder; the
  // response is sent after the lock is released.
  httpserver::net::awaitable<bool> serve(httpserver::Conn& conn) override {
    std::string body;
    {
      std::lock_guard lock(mu_);
      recorder_.advanceTo(simulator::wallClock());
      body = recorder_.exposition();
    }
    co_return co_await conn.respond(httpserver::http::status::ok,
                                    "text/plain; version=0.0.4; charset=utf-8", std::move(body));
  }

 private:
  std::mutex mu_;
  simulator::Recorder recorder_;
};

// Starts the trace store, then binds the metrics server, prints both addresses and blocks serving;
// it returns 1 on any start or serve error.
int serve(const options& o, const simulator::World& world) {
  // Both servers read the same world; the trace source is given the wall clock as its time source.
  auto source = std::make_shared<const simulator::WorldSource>(world, simulator::wallClock);
  auto traces = tracestore::Server::Listen(
      source, {.address = o.address, .port = o.jaegerPort, .notFound = {}, .write = o.jaegerWrite});
  if (!traces) {
    std::fprintf(stderr, "simulator: traces: %s\n", traces.error().text.c_str());
    return 1;
  }
  httpserver::Server metrics({.addr = o.address + ":" + std::to_string(o.metricsPort),
                              .diagnostic = [](std::string_view line) {
                                std::fprintf(stderr, "simulator: %.*s\n",
                                             static_cast<int>(line.size()), line.data());
                              }});
  metrics.route("/metrics", std::make_shared<metricsHandler>(world));
  // Listening before the printout makes port() report the bound port.
  if (auto got = metrics.listen(); !got) {
    std::fprintf(stderr, "simulator: metrics: %s\n", got.error().text.c_str());
    return 1;
  }
  std::printf("simulator: %zu sensors; metrics at http://%s:%u/metrics, traces at %s\n",
              world.sensors().size(), o.address.c_str(), metrics.port(), (*traces)->url().c_str());
  // Flushed so the address line appears at once even when stdout is a pipe.
  std::fflush(stdout);
  if (auto got = metrics.serve(); !got) {
    std::fprintf(stderr, "simulator: metrics: %s\n", got.error().text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// The world is built once from the seed and anchor, so history and serve with the same pair
// describe the same deployment.
int main(int argc, char** argv) {
  options o;
  if (!parseArgs(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const simulator::World world(o.seed, o.anchor);
  return o.mode == "history" ? writeHistory(o, world) : serve(o, world);
}
