// Reads catalog://metrics through a server in this process (the Streamable HTTP transport on
// a loopback port, one session, one kept-alive connection) beside tools/call "ping" on the
// same session, and prints the calls per second of each. The two run in alternating blocks so
// that drift of the machine touches both alike. Build it in the release preset for figures.
// Usage: resources_bench [calls of each kind, default 10000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "internal/mcp/resources.hpp"
#include "lib/httpserver/server.hpp"
#include "lib/mcpserver/streamable.hpp"
#include "testutil/mcp_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct pingIn {
  static constexpr auto fields() { return std::tuple{}; }
};
struct pingOut {
  bool Pong = false;
  static constexpr auto fields() { return std::tuple{record::field("pong", &pingOut::Pong)}; }
};

// One call on the session; false when it failed or was refused.
bool post(testutil::McpSession& s, const std::string& body, testutil::RawResponse& out) {
  if (!s.post(body, out)) return false;
  if (out.status / 100 != 2)
    std::fprintf(stderr, "HTTP %d: %s\n", out.status, out.body.substr(0, 300).c_str());
  return out.status / 100 == 2;
}

struct Tally {
  double seconds = 0;       // all calls
  double stallSeconds = 0;  // calls slower than kStall
  long calls = 0;
  long stalls = 0;
  std::size_t bytes = 0;  // of the last answer
};

// A call this slow is waiting on something other than its own work (a lost wake-up of the
// transport, say); it is counted apart so that it neither hides nor swamps the rate.
constexpr auto kStall = std::chrono::seconds(1);

// Sends n copies of body; false on a failed exchange.
bool run(testutil::McpSession& s, const std::string& body, int n, Tally& t) {
  testutil::RawResponse r;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!post(s, body, r)) return false;
    const auto took = Clock::now() - t0;
    const double secs = std::chrono::duration<double>(took).count();
    t.seconds += secs;
    ++t.calls;
    if (took > kStall) {
      ++t.stalls;
      t.stallSeconds += secs;
    }
    t.bytes = r.body.size();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  constexpr int kBlocks = 10;

  auto prom = tapwire::promclient::New("http://127.0.0.1:9");  // the catalogs never query it
  if (!prom) return 1;
  mcpserver::Server mcp({"resources_bench", "1"});
  mcpserver::AddTool<pingIn, pingOut>(
      mcp, {.name = "ping", .description = "health check"},
      [](const mcpserver::CallContext&, const pingIn&) -> base::Result<pingOut> {
        return pingOut{true};
      });
  tapwire::mcp::RegisterResources(mcp, *prom);

  httpserver::Server http({.addr = "127.0.0.1:0"});
  http.route("/mcp", mcpserver::NewStreamableHTTPHandler(mcp));
  if (auto ok = http.listen(); !ok) {
    std::fprintf(stderr, "listen: %s\n", ok.error().text.c_str());
    return 1;
  }
  std::thread server([&http] { (void)http.serve(); });

  testutil::McpSession s(http.port(), std::chrono::seconds(30));
  bool ok = s.initialize();

  const std::string ping =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":{}}})";
  const std::string read =
      R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"catalog://metrics"}})";
  Tally warm;
  ok = ok && run(s, ping, 500, warm) && run(s, read, 500, warm);  // connection, allocator, caches

  Tally pings, reads;
  for (int b = 0; ok && b < kBlocks; ++b)
    ok = run(s, ping, calls / kBlocks, pings) && run(s, read, calls / kBlocks, reads);
  if (!ok) {
    std::fprintf(stderr, "a request failed\n");
  } else {
    std::printf("%-34s %8s %12s %14s %8s %12s\n", "request (one session)", "calls", "per second",
                "w/o stalls", "stalls", "answer bytes");
    auto row = [](const char* name, const Tally& t) {
      const double rate = static_cast<double>(t.calls) / t.seconds;
      const double clean = static_cast<double>(t.calls - t.stalls) / (t.seconds - t.stallSeconds);
      std::printf("%-34s %8ld %12.0f %14.0f %8ld %12zu\n", name, t.calls, rate, clean, t.stalls,
                  t.bytes);
      return clean;
    };
    const double p = row("tools/call ping", pings);
    const double q = row("resources/read catalog://metrics", reads);
    std::printf("catalog reads run at %.0f%% of the ping rate (calls without stalls)\n",
                100.0 * q / p);
  }
  http.stop();
  server.join();
  return ok ? 0 : 1;
}
