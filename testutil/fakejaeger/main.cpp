// fake-jaeger serves the VoIP dataset through a fake Jaeger query API, for demos of the trace
// tools without a trace store:
//   fake-jaeger [--port 16686] [--address 127.0.0.1] [--write HOW] [--large-trace SPANS]
// HOW is how answers go onto the wire (head-then-body by default); FAKE_JAEGER_WRITE sets it
// too, for scripts that cannot pass flags. --large-trace adds one trace of SPANS spans under
// fakejaeger::kLargeTraceID, for measuring how the server copes with huge answers.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "testutil/fakejaeger/server.hpp"

int main(int argc, char** argv) {
  fakejaeger::Options options;
  options.port = 16686;
  bool usage = false;
  int largeSpans = 0;
  if (const char* env = std::getenv("FAKE_JAEGER_WRITE"); env && *env) {
    auto w = fakejaeger::parseWrite(env);
    usage = !w;
    if (w) options.write = *w;
  }
  for (int i = 1; i < argc && !usage; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--write" && i + 1 < argc) {
      auto w = fakejaeger::parseWrite(argv[++i]);
      if (w) {
        options.write = *w;
        continue;
      }
    }
    if ((arg == "--port" || arg == "--address" || arg == "--large-trace") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--address") {
        options.address = value;
        continue;
      }
      char* end = nullptr;
      if (arg == "--large-trace") {
        const unsigned long spans = std::strtoul(value.c_str(), &end, 10);
        if (*end == '\0' && spans >= 1 && spans <= 10'000'000) {
          largeSpans = static_cast<int>(spans);
          continue;
        }
        usage = true;
        break;
      }
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (*end == '\0' && port <= 65535) {
        options.port = static_cast<std::uint16_t>(port);
        continue;
      }
    }
    usage = true;
  }
  if (usage) {
    std::fprintf(
        stderr,
        "usage: fake-jaeger [--port N] [--address IP] [--write HOW] [--large-trace SPANS]\n"
        "  HOW: whole, head-then-body (default), trickle, chunked, close-delimited,\n"
        "       connection-close (also FAKE_JAEGER_WRITE)\n");
    return 2;
  }
  const auto now = std::chrono::system_clock::now();
  fakejaeger::Dataset data = fakejaeger::voipDataset(now);
  if (largeSpans > 0) data.traces.push_back(fakejaeger::largeTrace(now, largeSpans));
  fakejaeger::Server server(std::move(data), options);
  const std::string_view how = fakejaeger::writeName(options.write);
  std::printf("fake-jaeger: %zu traces at %s (MCP_JAEGER_ADDR=%s), answers written %.*s\n",
              server.dataset().traces.size(), server.url().c_str(), server.url().c_str(),
              static_cast<int>(how.size()), how.data());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
