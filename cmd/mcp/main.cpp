#include "cmd/mcp/main.hpp"

#include <chrono>
#include <csignal>

#include "internal/platform/heap/heap.hpp"

int main() {
  // A log reader that went away (a shipper, `| tee`) must cost log lines, not the process:
  // writes to its pipe then fail with EPIPE instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // A closed terminal or a stray user signal is no reason to cut calls in flight.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  heap::keepFreedMemory();  // before any thread starts
  // Freed memory stays for the next call; two quiet seconds with more than 1 MiB free
  // give it back.
  heap::startTrimmer(std::chrono::seconds(2), std::size_t{1} << 20);
  return tapwire::runMain();
}
