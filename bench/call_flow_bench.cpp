// get_call_flow's server time beyond the store's answer: from the fetched spans of one call to
// the MCP call's result (the flow built, its JSON written, the text block and structured copy
// around it), for an ordinary call of 10 spans and a long one of 200 (session refreshes), beside
// get_trace's conversion of the same spans. Each benchmark prints the result's size, and the
// flow's text size against get_trace's text for the same trace ("text_vs_get_trace", the goal
// being at most 0.25).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/mcp/tools/call_flow.hpp"
#include "internal/mcp/tools/trace_tree.hpp"
#include "internal/platform/heap/heap.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::tools {
namespace {

using jaegerclient::RawSpan;

std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return out;
}

// A call with the tags a sensor writes: an answered INVITE, two RTP streams, then `refreshes`
// UPDATE transactions (a session timer), then the BYE. 10 spans plus two per refresh.
std::vector<RawSpan> call(int refreshes) {
  const auto start = jaegerclient::Instant(std::chrono::seconds(1'714'564'800));
  const std::string traceID = "ca11ca11ca11ca110000000000000001";
  const std::string from = "<sip:5511987654321@pbx.acme.example>";
  const std::string to = "<sip:1115551234@sip.carrier-one.example>";
  std::vector<RawSpan> spans;
  auto add = [&](std::string op, std::int64_t ms, std::vector<jaegerclient::Tag> tags) {
    RawSpan& s = spans.emplace_back();
    s.TraceID = traceID;
    s.SpanID = hex16(0x5fa0000000000000ULL + spans.size());
    if (spans.size() > 1) s.ParentSpanID = spans.front().SpanID;
    s.OperationName = std::move(op);
    s.Tapwire = s.OperationName == "voip.rtp.stream" ? "tapwire-rtp" : "tapwire-sip";
    s.StartTime = start + std::chrono::milliseconds(ms);
    s.Duration = std::chrono::milliseconds(1);
    s.Tags = std::move(tags);
  };
  const std::int64_t end = 5'000 + (refreshes + 1) * 30'000;
  add("voip.call", 0,
      {{"voip.call_id", "a11ca1100000@pbx.acme.example"},
       {"operation_id", "acme"},
       {"voip.call.state", "completed"},
       {"voip.caller.number", "5511987654321"},
       {"voip.callee.number", "1115551234"},
       {"voip.call.duration_s", std::to_string(end / 1000)},
       {"voip.call.connect_duration_s", std::to_string(end / 1000 - 5)},
       {"voip.call.ring_time_s", "4.2"},
       {"voip.sip.final_response", "200"},
       {"voip.sip.termination_cause", "normal_bye"},
       {"voip.sip.who_hung_up", "caller"},
       {"voip.recording.pcap", "true"},
       {"voip.recording.audio", "true"},
       {"sensor.ip", "10.10.0.11"},
       {"sensor.id", "11"}});
  spans.front().Duration = std::chrono::milliseconds(end + 20);
  auto request = [&](std::string method, std::int64_t ms) {
    std::vector<jaegerclient::Tag> tags = {{"sip.method", method},
                                           {"sip.from", from},
                                           {"sip.to", to},
                                           {"sip.user_agent", "Yealink SIP-T46S 66.86.0.15"}};
    if (method == "INVITE") tags.push_back({"sip.sdp.media.codec", "PCMA"});
    add("voip.call.sip.request", ms, std::move(tags));
  };
  auto response = [&](int code, std::string reason, std::string cseq, std::int64_t ms) {
    add("voip.call.sip.response", ms,
        {{"sip.response_code", std::to_string(code)},
         {"sip.reason", std::move(reason)},
         {"sip.cseq_method", std::move(cseq)},
         {"sip.from", from},
         {"sip.to", to}});
  };
  request("INVITE", 0);
  response(100, "Trying", "INVITE", 30);
  response(180, "Ringing", "INVITE", 800);
  response(200, "OK", "INVITE", 4'200);
  request("ACK", 4'210);
  for (const char* side : {"a", "b"})
    add("voip.rtp.stream", 4'240,
        {{"rtp.side", side},
         {"rtp.ssrc", "305419896"},
         {"rtp.codec", "PCMA"},
         {"rtp.mos_avg", "4.21"},
         {"rtp.loss_pct", "0.3"},
         {"rtp.jitter_avg_ms", "7.5"},
         {"rtp.silence_ratio", "0.38"},
         {"rtp.src_ip", "192.168.21.40:12000"},
         {"rtp.dst_ip", "198.51.100.20:30000"},
         {"sensor.ip", "10.10.0.11"},
         {"operation_id", "acme"}});
  for (int i = 1; i <= refreshes; ++i) {
    request("UPDATE", 4'200 + i * 30'000);
    response(200, "OK", "UPDATE", 4'200 + i * 30'000 + 25);
  }
  request("BYE", end);
  response(200, "OK", "BYE", end + 15);
  return spans;
}

std::string resultText(mcpserver::Server& server, benchmark::State& state) {
  mcpserver::SessionState session;
  const nlohmann::json params = {{"name", "tool"}, {"arguments", {{"trace_id", "t"}}}};
  auto result = server.handle(session, "tools/call", params, {});
  if (!result) state.SkipWithError("tools/call failed");
  return result ? *result : std::string();
}

// The call flow through the MCP layer, as the server answers it once the spans are in.
void BM_GetCallFlow(benchmark::State& state) {
  const auto spans = call(static_cast<int>(state.range(0)));
  mcpserver::Server server({"bench", "0"});
  mcpserver::AddTool<GetCallFlowInput, GetCallFlowResult>(
      server, {.name = "tool"}, [&](const mcpserver::CallContext&, const GetCallFlowInput& in) {
        return callFlow(in.TraceID, spans);
      });
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string result = resultText(server, state);
    bytes = result.size();
    benchmark::DoNotOptimize(result);
  }
  const auto flow = callFlow("t", spans);
  const auto flowText = record::encodeText(*flow);
  const std::string traceText = getTraceText(spans);
  state.counters["spans"] = static_cast<double>(spans.size());
  state.counters["result_bytes"] = static_cast<double>(bytes);
  state.counters["text_bytes"] = static_cast<double>(flowText->size());
  state.counters["get_trace_text_bytes"] = static_cast<double>(traceText.size());
  state.counters["text_vs_get_trace"] =
      static_cast<double>(flowText->size()) / static_cast<double>(traceText.size());
}

// get_trace's answer for the same spans, for scale.
void BM_GetTrace(benchmark::State& state) {
  const TraceSpans fetched{std::make_shared<const std::vector<jaegerclient::RawSpan>>(
      call(static_cast<int>(state.range(0))))};
  const std::vector<jaegerclient::RawSpan>& spans = *fetched.spans;
  mcpserver::Server server({"bench", "0"});
  mcpserver::AddTool<GetTraceInput, TraceSpans>(
      server, {.name = "tool", .outputSchema = getTraceOutputSchema()},
      [&](const mcpserver::CallContext&, const GetTraceInput&) -> base::Result<TraceSpans> {
        return fetched;
      });
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string result = resultText(server, state);
    bytes = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["spans"] = static_cast<double>(spans.size());
  state.counters["result_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_GetCallFlow)->Arg(0)->Arg(95)->Unit(benchmark::kMicrosecond)->MinTime(1);
BENCHMARK(BM_GetTrace)->Arg(0)->Arg(95)->Unit(benchmark::kMicrosecond)->MinTime(1);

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
