// get_trace's conversion of a fetched trace into the tool's result text: the span tree as a
// JSON value and the text the MCP layer writes from it, for traces of 10,000 and 100,000 spans
// shaped as one long chain (deep) and as one root with every other span its child (wide). The
// 100,000-span time should stay within 12 times the 10,000-span time of the same shape, and
// the deep chain must not run out of stack (the walk, the JSON value's destruction and the
// text writer all have to work without recursion).

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/mcp/tools/trace_tree.hpp"
#include "lib/mcpserver/jsonwrite.hpp"

namespace tapwire::tools {
namespace {

std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return out;
}

// Spans shaped like a call's: a few tags, a log on every tenth.
std::vector<jaegerclient::RawSpan> trace(int n, bool deep) {
  std::vector<jaegerclient::RawSpan> spans(static_cast<std::size_t>(n));
  const auto start = jaegerclient::Instant(std::chrono::seconds(1'714'564'800));
  for (int i = 0; i < n; ++i) {
    auto& s = spans[static_cast<std::size_t>(i)];
    s.TraceID = "ca11ca11ca11ca110000000000000001";
    s.SpanID = hex16(0x5fa0000000000000ULL + static_cast<std::uint64_t>(i));
    if (i > 0)
      s.ParentSpanID = hex16(0x5fa0000000000000ULL + static_cast<std::uint64_t>(deep ? i - 1 : 0));
    s.OperationName = i == 0 ? "voip.call" : "voip.call.sip.request";
    s.Tapwire = "tapwire-sip";
    s.StartTime = start + std::chrono::microseconds(i * 250);
    s.Duration = std::chrono::microseconds(1'500 + i % 1000);
    s.Tags = {{"sip.method", "INVITE"},
              {"sip.from", "<sip:5511987654321@pbx.example>"},
              {"sip.to", "<sip:1115551234@gw.example>"},
              {"sip.response_code", "200"}};
    if (i % 10 == 0) s.Logs = {{start, {{"event", "retransmit"}}}};
  }
  return spans;
}

void conversion(benchmark::State& state, bool deep) {
  const auto spans = trace(static_cast<int>(state.range(0)), deep);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = mcpserver::writeJSON(getTraceJSON(spans));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["result_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GetTraceWide(benchmark::State& state) { conversion(state, false); }
void BM_GetTraceDeep(benchmark::State& state) { conversion(state, true); }

BENCHMARK(BM_GetTraceWide)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(1);
BENCHMARK(BM_GetTraceDeep)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(1);

}  // namespace
}  // namespace tapwire::tools

BENCHMARK_MAIN();
