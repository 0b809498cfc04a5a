// get_trace's conversion of a fetched trace into the call's result text (the span tree written
// as text, then the MCP result around it: the text block and the structured copy), for traces of
// 10,000 and 100,000 spans shaped as one long chain (deep: nested down to kMaxSpanLevels, then
// listed flat) and as one root with every other span its child (wide). The 100,000-span time
// should stay within 12 times the 10,000-span time of the same shape, and the deep chain must
// not run out of stack (the walk works without recursion).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/mcp/tools/trace_tree.hpp"
#include "internal/platform/heap/heap.hpp"
#include "lib/mcpserver/server.hpp"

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

// Through the MCP layer: a tool that writes the trace's text, and the call result around it.
void conversion(benchmark::State& state, bool deep) {
  // The fetched trace is shared with every call, as the tool's result holds it, so that no
  // copy is timed.
  const TraceSpans fetched{std::make_shared<const std::vector<jaegerclient::RawSpan>>(
      trace(static_cast<int>(state.range(0)), deep))};
  mcpserver::Server server({"bench", "0"});
  mcpserver::AddTool<GetTraceInput, TraceSpans>(
      server, {.name = "get_trace", .outputSchema = getTraceOutputSchema()},
      [&](const mcpserver::CallContext&, const GetTraceInput&) -> base::Result<TraceSpans> {
        return fetched;
      });
  mcpserver::SessionState session;
  const nlohmann::json params = {{"name", "get_trace"}, {"arguments", {{"trace_id", "t"}}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = server.handle(session, "tools/call", params, {});
    if (!result) state.SkipWithError("tools/call failed");
    bytes = result->size();
    benchmark::DoNotOptimize(result);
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
    ->MinWarmUpTime(2)
    ->MinTime(3);
BENCHMARK(BM_GetTraceDeep)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(2)
    ->MinTime(3);

}  // namespace
}  // namespace tapwire::tools

int main(int argc, char** argv) {
  heap::keepFreedMemory();  // as the server does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
