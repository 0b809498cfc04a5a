// Starts the real server binary and measures it from outside, over loopback:
// time from exec to listening, idle RSS, tools/call "ping" latency and throughput with
// 1, 8 and 64 sessions beside GET /marketplace.json on the same server, and RSS after
// 10,000 calls. Usage: server_bench PATH_TO_TAPWIRE_MCP [seconds per run]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil/mcp_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Asks the kernel for a free loopback port by binding to port 0 and reading back the port it
// chose, then closes the socket. The port is known to be free only at that moment; the server
// started later binds it by number.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns the VmRSS figure from the process status file, in KiB as /proc reports it, or -1 when
// the file cannot be read or lacks the line. atol stops at " kB", so "VmRSS:   12345 kB" gives
// 12345.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A successful TCP connect is taken as the sign that the server is listening. The socket is closed
// at once.
bool canConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct RunResult {
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
  long calls = 0;
};

// Runs `clients` threads, each with its own connection, for about `seconds`. In ping mode each
// thread opens an MCP session and posts tools/call; otherwise it sends GET /marketplace.json with
// an empty body. Threads report ready, then spin until go so that all start together, and end on
// the shared stop flag. Each thread writes only its own latency vector, so the vectors need no
// lock.
RunResult runLoad(std::uint16_t port, int clients, double seconds, bool ping) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      testutil::McpSession c(port);
      if (ping && !c.initialize()) std::fprintf(stderr, "initialize failed\n");
      ++ready;
      while (!go) std::this_thread::yield();
      testutil::RawResponse r;
      const std::string body =
          ping
              ? R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":{}}})"
              : "";
      while (!stop) {
        const auto t0 = Clock::now();
        // A failed exchange ends this thread early. The latencies it gathered so far still count.
        if (!c.exchange(ping ? "POST" : "GET", ping ? "/mcp" : "/marketplace.json", body, r)) {
          std::fprintf(stderr, "request failed\n");
          return;
        }
        lat[static_cast<std::size_t>(i)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The start time is taken only once every client is ready, so session setup stays out of the
  // rate. Elapsed time is read after the joins, so it includes each thread's last call.
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  RunResult res;
  res.calls = static_cast<long>(all.size());
  res.perSecond = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    res.p50us = all[all.size() / 2];
    // Index into the sorted latencies: with 1000 samples, p50 is all[500] and p99 is all[990]. The
    // min keeps the index in range for small counts, so with 2 samples p99 is all[1].
    res.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_TAPWIRE_MCP [seconds per run]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const std::uint16_t port = freePort();
  // The child inherits this environment, so these variables set the server's address and log level
  // before the fork.
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ::setenv("MCP_ADDR", addr.c_str(), 1);
  ::setenv("MCP_LOG_LEVEL", "warn", 1);

  // t0 is taken before the fork, so the start-up figure covers fork, exec and the server's own
  // start until it accepts a connection.
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(argv[1], argv[1], static_cast<char*>(nullptr));
    // Runs only if exec failed. The child exits with 127 and the parent's wait then times out.
    // _exit skips the atexit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // Polls every 200 µs and gives up after 10 s, killing the child so that it does not outlive the
  // benchmark.
  while (!canConnect(port)) {
    if (Clock::now() - t0 > std::chrono::seconds(10)) {
      std::fprintf(stderr, "server did not start\n");
      ::kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // A short pause before the idle RSS reading lets the server finish any work left after it starts
  // listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idleRss = rssKiB(pid);
  std::printf("start-up (exec to listening): %.1f ms\n", startMs);
  std::printf("idle RSS after start: %ld KiB\n", idleRss);

  // 10,000 calls on one session, then RSS again; a second round tells growth that
  // levels off (allocator pools) from growth that goes on (a leak).
  const long before = rssKiB(pid);
  {
    testutil::McpSession c(port);
    c.initialize();
    testutil::RawResponse r;
    for (int round = 1; round <= 2; ++round) {
      for (int i = 0; i < 10000; ++i)
        c.exchange(
            "POST", "/mcp",
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":{}}})",
            r);
      // Both rounds are compared with the same `before`, so the second round's growth is
      // cumulative over all 20,000 calls.
      const long after = rssKiB(pid);
      std::printf("RSS after %d,000 ping calls: %ld KiB (growth %ld KiB)\n", round * 10, after,
                  after - before);
    }
  }

  std::printf("\n%-10s %-20s %12s %10s %10s\n", "sessions", "request", "per second", "p50 us",
              "p99 us");
  for (int clients : {1, 8, 64}) {
    auto m = runLoad(port, clients, seconds, false);
    // At each session count the marketplace run goes first, then the ping run on the same server.
    // The printed ratio divides by at least 1, so a marketplace run that completed nothing gives
    // no division by zero.
    auto p = runLoad(port, clients, seconds, true);
    std::printf("%-10d %-20s %12.0f %10.1f %10.1f\n", clients, "GET marketplace", m.perSecond,
                m.p50us, m.p99us);
    std::printf("%-10d %-20s %12.0f %10.1f %10.1f   (%.0f%% of marketplace)\n", clients,
                "tools/call ping", p.perSecond, p.p50us, p.p99us,
                100.0 * p.perSecond / std::max(1.0, m.perSecond));
  }
  std::printf("\nRSS at the end (after all runs, %s): %ld KiB\n", "73 sessions kept open",
              rssKiB(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
