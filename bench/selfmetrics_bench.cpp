// What the server's own metrics cost a call: a ping tool call through the MCP server with and
// without the metrics observer, each observer's record of one event, on one and two threads
// (the server's two I/O threads), and one scrape's rendering. Build it in the release preset
// for figures: build/release/internal/platform/selfmetrics/selfmetrics_bench
#include <benchmark/benchmark.h>

#include "internal/platform/selfmetrics/metrics.hpp"

namespace {

using tapwire::selfmetrics::Metrics;

struct pingIn {
  static constexpr auto fields() { return std::tuple{}; }
};
struct pingOut {
  bool Pong = false;
  static constexpr auto fields() { return std::tuple{record::field("pong", &pingOut::Pong)}; }
};

// Builds a server with the single ping tool. A null metrics pointer leaves it without an observer,
// so the plain and counted servers differ only in observation. The observer is attached before the
// tool is added.
std::unique_ptr<mcpserver::Server> pingServer(Metrics* metrics) {
  auto server = std::make_unique<mcpserver::Server>(mcpserver::Implementation{"bench", "v0"});
  if (metrics) server->setObserver(metrics->mcpObserver());
  mcpserver::AddTool<pingIn, pingOut>(
      *server, {.name = "ping", .description = "health check"},
      [](const mcpserver::CallContext&, const pingIn&) -> base::Result<pingOut> {
        return pingOut{true};
      });
  return server;
}

// Function-local statics are shared by every thread of a run, so under Threads(2) both threads
// call the same server, while each thread keeps its own SessionState.
void toolCall(benchmark::State& state, bool observed) {
  static Metrics metrics("bench");
  static auto plain = pingServer(nullptr);
  static auto counted = pingServer(&metrics);
  const mcpserver::Server& server = observed ? *counted : *plain;
  const mcpserver::json params = {{"name", "ping"}, {"arguments", mcpserver::json::object()}};
  mcpserver::SessionState session;
  for (auto _ : state) {
    // Calls the handler directly with no transport, so the plain and observed runs differ by the
    // observer's work.
    auto reply = server.handle(session, "tools/call", params, {});
    benchmark::DoNotOptimize(reply);
  }
}
void BM_ToolCallPlain(benchmark::State& state) { toolCall(state, false); }
void BM_ToolCallObserved(benchmark::State& state) { toolCall(state, true); }
// Threads(1) and Threads(2) each register a separate run, one and two callers, matching the
// server's two I/O threads.
BENCHMARK(BM_ToolCallPlain)->Threads(1)->Threads(2);
BENCHMARK(BM_ToolCallObserved)->Threads(1)->Threads(2);

void BM_ToolRecord(benchmark::State& state) {
  static Metrics metrics("bench");
  // Registered once. Every iteration then records on the same handle: one Ok outcome of 300 µs.
  static const mcpserver::ToolObserver* tool = metrics.mcpObserver()->toolAdded("query_metrics");
  for (auto _ : state) tool->called(mcpserver::CallOutcome::Ok, std::chrono::microseconds(300));
}
BENCHMARK(BM_ToolRecord)->Threads(1)->Threads(2);

void BM_StoreRecord(benchmark::State& state) {
  static Metrics metrics("bench");
  static auto store = metrics.storeObserver("prometheus");
  const httpclient::Request request{
      .url = "http://127.0.0.1:9090/api/v1/query?query=sum%28rate%28x%5B5m%5D%29%29&time=1",
      .endpoint = "/api/v1/query"};
  const httpclient::Exchange result{httpclient::Exchange::Outcome::Answered, 200,
                                    std::chrono::milliseconds(3)};
  // Each thread records the same answered exchange, status 200 in 3 ms, through the one shared
  // store observer.
  for (auto _ : state) store->exchanged(request, result);
}
BENCHMARK(BM_StoreRecord)->Threads(1)->Threads(2);

void BM_HttpRecord(benchmark::State& state) {
  static Metrics metrics("bench");
  static auto http = metrics.httpObserver();
  // Uses the comma operator: both routes are added in order, and only the index returned for
  // "/mcp" is kept, so every answer is recorded against that route.
  static const std::size_t route = (http->routeAdded(""), http->routeAdded("/mcp"));
  for (auto _ : state) http->answered(route, 200);
}
BENCHMARK(BM_HttpRecord)->Threads(1)->Threads(2);

// Registers twelve tool names, the last one empty, and two stores before timing. Each scrape
// therefore renders that many series. This Metrics belongs to the run rather than being static.
void BM_Render(benchmark::State& state) {
  Metrics metrics("bench");
  auto mcp = metrics.mcpObserver();
  for (const char* name :
       {"ping", "query_metrics", "query_metrics_range", "list_metric_names", "list_label_values",
        "find_series", "get_metric_metadata", "search_traces", "get_trace", "list_trace_tags",
        "list_trace_tag_values", ""})
    mcp->toolAdded(name);
  metrics.storeObserver("prometheus");
  metrics.storeObserver("jaeger");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics.render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The bytes counter reports the size of the last rendering, not a total over the run.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
