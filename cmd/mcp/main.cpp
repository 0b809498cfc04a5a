#include "cmd/mcp/main.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <pthread.h>

#include "cmd/mcp/settings.hpp"
#include "internal/platform/heap/heap.hpp"

int main(int argc, char** argv) {
  // The listings made from the setting declarations; any other argument is ignored, as
  // the server is configured by its environment alone.
  if (argc > 1) {
    const std::string_view arg = argv[1];
    std::string text;
    if (arg == "--help" || arg == "-h") text = tapwire::settingsHelp();
    if (arg == "--settings-markdown") text = tapwire::settingsMarkdown();
    if (arg == "--settings-default-file") text = tapwire::settingsDefaultFile();
    if (!text.empty()) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  // A log reader that went away (a shipper, `| tee`) must cost log lines, not the process:
  // writes to its pipe then fail with EPIPE instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // A closed terminal or a stray user signal is no reason to cut calls in flight.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  // SIGTERM and SIGINT start a graceful stop, taken by one thread with sigwait: blocked here,
  // before any thread starts, so that every thread inherits the mask and none takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  heap::keepFreedMemory();  // before any thread starts
  // Freed memory stays for the next call; two quiet seconds with more than 1 MiB free
  // give it back.
  heap::startTrimmer(std::chrono::seconds(2), std::size_t{1} << 20);
  return tapwire::runMain();
}
