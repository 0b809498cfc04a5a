// What a search_traces call costs the trace store: the store requests it makes, the answer
// bytes it reads and its time, for a sorted search (which ranks every trace its scan budget
// reads) and for plain searches over every service (each service asked for the whole limit),
// against the fake query service on loopback. The bytes are the decoded answers, fetched again
// after each call from the targets the store logged. Prints its figures; it asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/mcp/tools/limits.hpp"
#include "internal/mcp/tools/trace_search.hpp"
#include "lib/httpclient/client.hpp"
#include "testutil/fakejaeger/server.hpp"

namespace tapwire::tools {
namespace {

using clock = std::chrono::steady_clock;

constexpr int kServices = 8;
constexpr int kCallsPerService = 1'500;
constexpr int kSpansPerCall = 12;

// kServices services of kCallsPerService calls each, one every 7 s back from now, each a
// voip.call root with SIP and RTP children carrying the tags the summaries read.
fakejaeger::Dataset bigDataset(Instant now) {
  const fakejaeger::Micros base = fakejaeger::micros(now);
  fakejaeger::Dataset data;
  for (int sv = 0; sv < kServices; ++sv) {
    const std::string service = "tapwire-site" + std::to_string(sv);
    data.services.push_back(service);
    for (int c = 0; c < kCallsPerService; ++c) {
      fakejaeger::Trace t;
      char id[33];
      std::snprintf(id, sizeof id, "%016x%016x", sv + 1, c + 1);
      t.traceID = id;
      const fakejaeger::Micros start = base - (c * 7'000'000LL) - sv * 1'000LL - 500'000;
      for (int s = 0; s < kSpansPerCall; ++s) {
        fakejaeger::Span span{.spanID = std::to_string(s + 1),
                              .service = service,
                              .start = start + s * 20'000,
                              .duration = s == 0 ? 60'000'000 + c * 1'000 : 1'000};
        if (s == 0) {
          span.operation = "voip.call";
          span.tags = {{"voip.caller.number", "5511987" + std::to_string(100000 + c)},
                       {"voip.callee.number", "1115" + std::to_string(500000 + c)},
                       {"voip.call.state", c % 5 == 0 ? "failed" : "completed"},
                       {"voip.sip.final_response", c % 5 == 0 ? 486 : 200},
                       {"operation_id", "op-" + std::to_string(c % 3)}};
        } else if (s % 3 == 0) {
          span.operation = "voip.rtp.stream";
          span.tags = {{"rtp.side", s % 2 == 0 ? "a" : "b"},
                       {"rtp.mos_avg", 2.5 + (c * 7 + s) % 20 / 10.0},
                       {"rtp.silence_ratio", (c + s) % 10 / 10.0}};
        } else {
          span.operation = "voip.call.sip.request";
          span.tags = {{"sip.method", s == 1 ? "INVITE" : "ACK"},
                       {"sip.from", "<sip:100@pbx.example>"},
                       {"sip.to", "<sip:gw@10.9.0.1>"}};
        }
        if (s > 0) span = std::move(span).childOf("1");
        t.spans.push_back(std::move(span));
      }
      data.traces.push_back(std::move(t));
    }
  }
  return data;
}

struct figures {
  std::size_t requests = 0;
  std::size_t bytes = 0;
  double ms = 0;
  std::size_t traces = 0;
  std::uint64_t read = 0;  // covered.traces_read, when the scan stopped early
};

figures measure(fakejaeger::Server& store, const jaegerclient::Client& client,
                const SearchTracesInput& in) {
  figures f;
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    store.clearRequests();
    const auto t0 = clock::now();
    auto r = searchTracesImpl({}, client, kDefaultScanBudget, in, kDefaultStoreRequestsPerCall,
                              kDefaultAnswerBudget);
    best = std::min(best, std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    if (!r) {
      std::fprintf(stderr, "search failed: %s\n", r.error().text.c_str());
      return f;
    }
    f.traces = r->Traces ? r->Traces->size() : 0;
    f.read = r->Covered ? r->Covered->TracesRead : 0;
  }
  f.ms = best;
  const std::vector<fakejaeger::Request> sent = store.requests();
  f.requests = sent.size();
  httpclient::Client raw({.compression = httpclient::Compression::Off});
  for (const fakejaeger::Request& q : sent) {
    auto got = raw.Do({}, {.url = store.url() + q.target});
    if (got) f.bytes += got->body.size();
  }
  return f;
}

void print(const char* what, const figures& f) {
  std::printf("%-58s %4zu requests %8.1f kB read %8.1f ms  %3zu traces shown", what, f.requests,
              static_cast<double>(f.bytes) / 1e3, f.ms, f.traces);
  if (f.read > 0) std::printf(", %llu read", static_cast<unsigned long long>(f.read));
  std::printf("\n");
}

}  // namespace
}  // namespace tapwire::tools

int main() {
  using namespace tapwire::tools;
  const Instant now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  fakejaeger::Server store(bigDataset(now));
  store.setNow(now);
  const tapwire::jaegerclient::Client client(store.url());
  std::printf("store: %d services x %d calls of %d spans, one call every 7 s per service\n",
              kServices, kCallsPerService, kSpansPerCall);

  const std::string one = "tapwire-site0";
  print("sorted by mos, one service, limit 20, last 3 h",
        measure(store, client, {.Tapwire = one, .Start = "-3h", .Limit = 20, .OrderBy = "mos"}));
  print("sorted by duration, every service, limit 20, last 3 h",
        measure(store, client, {.Start = "-3h", .Limit = 20, .OrderBy = "duration"}));
  print("unsorted, one service, limit 20, last 3 h",
        measure(store, client, {.Tapwire = one, .Start = "-3h", .Limit = 20}));
  for (const int limit : {20, 100, 500}) {
    const std::string what = "unsorted, every service, limit " + std::to_string(limit);
    print(what.c_str(), measure(store, client, {.Start = "-3h", .Limit = limit}));
  }
  return 0;
}
