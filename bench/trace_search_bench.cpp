// What one big trace store answer costs search_traces: decoding a 20 MB search answer (500
// calls of 40 spans) and reducing every trace to its summary, timed beside simdjson's own parse
// of the same bytes in the same run, and the memory the process holds at its peak during that
// work. Prints its figures; it asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "internal/mcp/tools/trace_summary.hpp"
#include "internal/platform/heap/heap.hpp"
#include "internal/platform/jaegerclient/decode.hpp"

namespace tapwire::tools {
namespace {

constexpr int kTraces = 500;
constexpr int kSpansPerTrace = 40;

std::string hex(std::uint64_t v, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0 && v != 0; --i, v >>= 4) {
    out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  }
  return out;
}

void tag(std::string& out, bool& first, std::string_view key, std::string_view type,
         std::string_view value) {
  out += first ? "" : ",";
  first = false;
  out += R"({"key":")";
  out += key;
  out += R"(","type":")";
  out += type;
  out += R"(","value":)";
  out += value;
  out += '}';
}

std::string jsonStr(std::string_view s) { return "\"" + std::string(s) + "\""; }

// One call as the capture agents export it: a voip.call root, SIP requests and responses, RTP
// streams with their quality figures, a few logs; values of every JSON kind the store sends.
void appendTrace(std::string& out, int t) {
  const std::string traceID = hex(0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(t + 1), 32);
  const std::int64_t start = 1714564800000000LL - static_cast<std::int64_t>(t) * 1'250'000;
  const std::string caller = "9011" + std::to_string(5550000 + t);
  const std::string callee = "55119" + std::to_string(87650000 + t);
  out += R"({"traceID":")" + traceID + R"(","spans":[)";
  for (int s = 0; s < kSpansPerTrace; ++s) {
    const std::string spanID =
        hex(static_cast<std::uint64_t>(t) * 1000 + static_cast<std::uint64_t>(s) + 1, 16);
    std::string op = s == 0       ? "voip.call"
                     : s % 3 == 0 ? "voip.rtp.stream"
                     : s % 3 == 1 ? "sip.request"
                                  : "sip.response";
    if (s > 0) out += ',';
    out += R"({"traceID":")" + traceID + R"(","spanID":")" + spanID + R"(","operationName":")" +
           op + R"(","references":)";
    if (s == 0) {
      out += "[]";
    } else {
      out += R"([{"refType":"CHILD_OF","traceID":")" + traceID + R"(","spanID":")" +
             hex(static_cast<std::uint64_t>(t) * 1000 + 1, 16) + R"("}])";
    }
    out += R"(,"startTime":)" + std::to_string(start + s * 1000) + R"(,"duration":)" +
           std::to_string(s == 0 ? 95'000'000 : 20'000 + s * 17) + R"(,"tags":[)";
    bool first = true;
    tag(out, first, "span.kind", "string", jsonStr(s == 0 ? "server" : "internal"));
    tag(out, first, "operation_id", "string", jsonStr("tenant-" + std::to_string(t % 7)));
    tag(out, first, "voip.call_id", "string",
        jsonStr(hex(static_cast<std::uint64_t>(t) * 7919, 12) + "@sbc-" + std::to_string(t % 5) +
                ".example.net"));
    tag(out, first, "voip.caller.number", "string", jsonStr(caller));
    tag(out, first, "voip.callee.number", "string", jsonStr(callee));
    if (s == 0) {
      tag(out, first, "voip.call.state", "string", jsonStr(t % 4 == 0 ? "failed" : "completed"));
      tag(out, first, "voip.sip.final_response", "int64", t % 4 == 0 ? "486" : "200");
      tag(out, first, "voip.call.answered", "bool", t % 4 == 0 ? "false" : "true");
    } else if (op == "voip.rtp.stream") {
      tag(out, first, "rtp.mos_avg", "float64", std::to_string(3.0 + (t * 37 + s) % 15 / 10.0));
      tag(out, first, "rtp.silence_ratio", "float64", std::to_string((t + s) % 100 / 100.0));
      tag(out, first, "rtp.packets", "int64", std::to_string(1'234'567 + t + s));
      tag(out, first, "rtp.jitter_ms", "float64", std::to_string(1.25 + s / 8.0));
      tag(out, first, "rtp.codec", "string", jsonStr("PCMA"));
    } else {
      tag(out, first, "sip.method", "string", jsonStr(s % 3 == 1 ? "INVITE" : "ACK"));
      tag(out, first, "sip.status_code", "int64", std::to_string(100 + s % 5 * 80));
      tag(out, first, "net.peer.ip", "string",
          jsonStr("10.20." + std::to_string(t % 250) + "." + std::to_string(s)));
      tag(out, first, "sip.cseq", "int64", std::to_string(s));
    }
    tag(out, first, "internal.span.format", "string", jsonStr("jaeger"));
    out += R"(],"logs":[)";
    if (s % 5 == 0) {
      out += R"({"timestamp":)" + std::to_string(start + s * 1000 + 10) +
             R"(,"fields":[{"key":"event","type":"string","value":"sip.message"},)"
             R"({"key":"size","type":"int64","value":812}]})";
    }
    out += R"(],"processID":"p)" + std::to_string(s % 2 + 1) + R"(","warnings":null,"flags":1})";
  }
  out +=
      R"(],"processes":{)"
      R"("p1":{"serviceName":"tapwire-sip","tags":[{"key":"hostname","type":"string","value":"sensor-)" +
      std::to_string(t % 9) + R"("},{"key":"ip","type":"string","value":"10.0.0.)" +
      std::to_string(t % 200) +
      R"("}]},"p2":{"serviceName":"tapwire-rtp","tags":[{"key":"hostname","type":"string","value":"sensor-)" +
      std::to_string(t % 9) + R"("}]}},"warnings":null})";
}

std::string bigAnswer() {
  std::string out = R"({"data":[)";
  for (int t = 0; t < kTraces; ++t) {
    if (t > 0) out += ',';
    appendTrace(out, t);
  }
  out += R"(],"total":0,"limit":0,"offset":0,"errors":null})";
  return out;
}

// The work of one search page once the answer is in memory, as the search does it: each
// trace decoded in turn and reduced to its summary.
std::vector<TraceSummary> summarise(std::string body) {
  std::vector<TraceSummary> out;
  auto ok = jaegerclient::forEachTrace(std::move(body), [&](const jaegerclient::Trace& t) {
    out.push_back(traceToSummary(t.TraceID, t.Spans));
  });
  if (!ok) {
    std::fprintf(stderr, "decode failed: %s\n", ok.error().text.c_str());
    out.clear();
  }
  return out;
}

long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
  }
  return -1;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace
}  // namespace tapwire::tools

int main(int argc, char** argv) {
  using namespace tapwire::tools;
  using clock = std::chrono::steady_clock;
  heap::keepFreedMemory();  // as the server does
  const std::string answer = bigAnswer();
  // --loop N: only decode and summarise, N times, for a profiler to watch.
  if (argc == 3 && std::string_view(argv[1]) == "--loop") {
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      std::string body;
      body.reserve(answer.size() + simdjson::SIMDJSON_PADDING);
      body = answer;
      if (summarise(std::move(body)).size() != static_cast<std::size_t>(kTraces)) return 1;
    }
    return 0;
  }
  const double mb = static_cast<double>(answer.size()) / 1e6;
  std::printf("answer: %.1f MB, %d traces of %d spans\n", mb, kTraces, kSpansPerTrace);

  // Peak memory first, in a process that has not yet cached freed blocks: the answer as the
  // HTTP client hands it over, then decoding and summarising. Resetting the high-water mark
  // makes VmHWM the peak of this call alone.
  {
    std::string body;
    body.reserve(answer.size() + simdjson::SIMDJSON_PADDING);
    body = answer;
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = statusKB("VmRSS:");
    auto sums = summarise(std::move(body));
    const long peak = statusKB("VmHWM:");
    const double answerKB = static_cast<double>(answer.size()) / 1024;
    // The body was resident before the call and is part of what the call holds.
    const double heldKB = static_cast<double>(peak - before) + answerKB;
    std::printf("summaries: %zu\n", sums.size());
    std::printf("peak memory during the call: %.1f MB = %.2f x the answer (goal < 3)\n",
                heldKB * 1024 / 1e6, heldKB / answerKB);
  }

  // Throughput: best of several interleaved runs of each.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(answer);
  double bestRaw = 1e9, bestOurs = 1e9;
  for (int round = 0; round < 7; ++round) {
    auto t0 = clock::now();
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) {
      std::fprintf(stderr, "simdjson parse failed\n");
      return 1;
    }
    bestRaw = std::min(bestRaw, seconds(clock::now() - t0));

    std::string body;
    body.reserve(answer.size() + simdjson::SIMDJSON_PADDING);
    body = answer;
    t0 = clock::now();
    auto sums = summarise(std::move(body));
    bestOurs = std::min(bestOurs, seconds(clock::now() - t0));
    if (sums.size() != static_cast<std::size_t>(kTraces)) return 1;
  }
  // Where the time goes: the client's decoding alone, and the summaries alone.
  double bestDecode = 1e9, bestSummaries = 1e9;
  for (int round = 0; round < 5; ++round) {
    std::string body;
    body.reserve(answer.size() + simdjson::SIMDJSON_PADDING);
    body = answer;
    auto t0 = clock::now();
    if (!tapwire::jaegerclient::forEachTrace(std::move(body), [](const auto&) {})) return 1;
    bestDecode = std::min(bestDecode, seconds(clock::now() - t0));
    auto traces = tapwire::jaegerclient::decodeTraces(answer);
    if (!traces) return 1;
    t0 = clock::now();
    std::vector<TraceSummary> sums;
    sums.reserve(traces->size());
    for (const auto& t : *traces) sums.push_back(traceToSummary(t.TraceID, t.Spans));
    bestSummaries = std::min(bestSummaries, seconds(clock::now() - t0));
  }
  std::printf("simdjson raw parse:        %8.1f MB/s (%.1f ms)\n", mb / bestRaw, bestRaw * 1e3);
  std::printf("decode + summarise:        %8.1f MB/s (%.1f ms)\n", mb / bestOurs, bestOurs * 1e3);
  std::printf("ratio: %.0f%% of the raw parse (goal >= 40%%)\n", 100 * bestRaw / bestOurs);
  std::printf("  of which decoding %.1f ms, summaries %.1f ms\n", bestDecode * 1e3,
              bestSummaries * 1e3);
  return 0;
}
