// Every store request the server makes, over every way a store or proxy writes its answer, on
// both transports (the own exchange for plain http; libcurl through an http proxy): the
// result a client reads must be the one a single-write answer gives, byte for byte.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Boost.Asio
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/mcp/config.hpp"
#include "cmd/mcp/register.hpp"
#include "internal/platform/health/ready.hpp"
#include "internal/platform/jaegerclient/client.hpp"
#include "internal/platform/promclient/client.hpp"
#include "lib/base/numfmt.hpp"
#include "lib/fiber/fiber.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/fakejaeger/server.hpp"
#include "testutil/gzip.hpp"
#include "testutil/relay_proxy.hpp"

namespace tapwire {
namespace {

using nlohmann::json;
using testutil::FakeHttp;

// A matrix long enough that chunked and trickled answers take many pieces.
std::string rangeAnswer() {
  // Builds three series, one per sensor address .11 to .13, each of 240 points a minute apart from
  // 1700000000; the value term i * (s + 1) % 97 makes each series differ, and the length makes
  // chunked and trickled writes split the body many times.
  json result = json::array();
  for (int s = 0; s < 3; ++s) {
    json values = json::array();
    for (int i = 0; i < 240; ++i)
      values.push_back({1700000000 + 60 * i, std::to_string(3.9 - 0.001 * (i * (s + 1) % 97))});
    result.push_back(
        {{"metric", {{"sensor_ip", "10.10.0." + std::to_string(11 + s)}}}, {"values", values}});
  }
  // Dumped compactly in the Prometheus range-query shape, so the one text serves every write
  // pattern and only the wire framing varies between runs.
  return json{{"status", "success"}, {"data", {{"resultType", "matrix"}, {"result", result}}}}
      .dump();
}

// What the metric store answers, by path.
FakeHttp::Reply promAnswer(const FakeHttp::Request& r) {
  FakeHttp::Reply reply;
  // Drops the query string, so "/api/v1/query?query=x" matches "/api/v1/query"; with no '?' find
  // returns npos and the whole target is kept.
  const std::string& path = r.target.substr(0, r.target.find('?'));
  // Each answer is fixed and ignores the request's parameters, so every run gets the same bytes
  // for the same path.
  if (path == "/api/v1/query") {
    reply.body =
        R"({"status":"success","data":{"resultType":"vector","result":[)"
        R"({"metric":{"__name__":"voip_active_calls","sensor_ip":"10.10.0.11"},"value":[1700000000,"42"]},)"
        R"({"metric":{"__name__":"voip_active_calls","sensor_ip":"10.10.0.12"},"value":[1700000000,"17"]}]}})";
  } else if (path == "/api/v1/query_range") {
    // The range query gets the same 240-point matrix whatever its start, end and step.
    reply.body = rangeAnswer();
  } else if (path == "/api/v1/series") {
    reply.body =
        R"({"status":"success","data":[{"__name__":"voip_calls_total","sensor_ip":"10.10.0.11",)"
        R"("sip_code":"200"},{"__name__":"voip_calls_total","sensor_ip":"10.10.0.12","sip_code":"503"}]})";
  } else if (path == "/api/v1/label/__name__/values") {
    reply.body =
        R"({"status":"success","data":["voip_active_calls","voip_calls_total","voip_mos_bucket"]})";
  } else if (path == "/api/v1/label/sensor_ip/values") {
    reply.body = R"({"status":"success","data":["10.10.0.11","10.10.0.12","10.10.0.13"]})";
  } else if (path == "/api/v1/metadata") {
    reply.body = R"({"status":"success","data":{"voip_calls_total":[{"type":"counter",)"
                 R"("help":"Calls seen, by final SIP code.","unit":""}]}})";
  } else if (path == "/-/ready") {
    // The path the readiness probe checks on the metric store; it answers plain text, not JSON.
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = "Prometheus Server is Ready.\n";
  } else {
    // Any other path gets a 404, which would show up as an error in the baseline run.
    reply.status = 404;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = "404 page not found\n";
  }
  return reply;
}

// Own sends requests through the server's own exchange for plain http; Proxy routes them through a
// RelayProxy named by http_proxy.
enum class Transport { Own, Proxy };

// The stores, and the server's clients of them made as start-up makes them.
class StoreWireTest : public testing::Test {
 protected:
  // now_ is floored to whole seconds and fixed for the fixture's life, so the trace dataset, the
  // search window and every answer derived from them are identical across runs.
  StoreWireTest()
      : now_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
        jaegerStore_(fakejaeger::voipDataset(now_)),
        promStore_([this](const FakeHttp::Request& r) {
          // The write pattern is copied from writes_ on each request, so a setWrites call takes
          // effect from the next request on.
          FakeHttp::Reply reply = promAnswer(r);
          reply.writes = writes_;
          // Compresses only when the client's Accept-Encoding names gzip, and counts it, so the
          // test can tell whether compression was actually asked for.
          if (r.header("Accept-Encoding").find("gzip") != std::string::npos) {
            ++compressed_;
            reply.body = testutil::gzip(reply.body);  // as Prometheus answers when asked
            reply.headers.push_back({"Content-Encoding", "gzip"});
          }
          return reply;
        }) {}

  // Clears the proxy variable even when askEverything returned early, so it cannot reach the
  // clients of a later test.
  ~StoreWireTest() override { unsetenv("http_proxy"); }

  // Every request, the tool calls and the readiness check, as text; in one transport.
  std::vector<std::pair<std::string, std::string>> askEverything(Transport t, bool compress) {
    // The proxy lives until the function returns, so it outlasts every request and the readiness
    // check made through it.
    std::optional<testutil::RelayProxy> proxy;
    if (t == Transport::Proxy) {
      proxy.emplace();
      setenv("http_proxy", proxy->url().c_str(), 1);  // read when the clients are made
    }
    // 256 << 20 is 256 MiB, so no answer here is cut for size; the scan limits of 500 bound the
    // trace tools.
    config cfg{};
    cfg.prometheusAddr = promStore_.url();
    cfg.jaegerAddr = jaegerStore_.url();
    cfg.maxAnswerBytes = 256 << 20;
    cfg.jaegerMaxScan = 500;
    cfg.callFlowMaxMessages = 500;
    // Without compress, the setting is Auto, which the baseline run shows asks for no compression
    // on loopback.
    cfg.storeCompression = compress ? httpclient::Compression::On : httpclient::Compression::Auto;
    const auto transport = [&](std::chrono::seconds timeout) {
      return storeTransport(cfg, timeout, {}, nullptr);
    };
    auto prom = promclient::New(cfg.prometheusAddr, transport(std::chrono::seconds(20)));
    auto jaeger = jaegerclient::New(cfg.jaegerAddr, transport(std::chrono::seconds(20)));
    // On failure the empty result makes the caller's ASSERT_FALSE or size check stop the test.
    EXPECT_TRUE(prom && jaeger);
    if (!prom || !jaeger) return {};
    mcpserver::Server server({"tapwire-mcp", "test"});
    // Registers every tool against these two clients with limits derived from cfg, as start-up
    // does.
    registerAll(server, *prom, std::make_shared<const jaegerclient::Client>(std::move(*jaeger)),
                toolLimits(cfg));

    // A two-hour window ending at now_, which holds the calls of the dataset built from now_.
    const std::string start = base::unixSecondsText(now_ - std::chrono::hours(2));
    const std::string end = base::unixSecondsText(now_);
    const std::string traceID = jaegerStore_.dataset().byLabel("call.answered").traceID;
    // The range query spans 14340 s, that is 239 minutes, so a 1m step asks for exactly the 240
    // points rangeAnswer holds.
    const std::pair<std::string, json> calls[] = {
        {"query_metrics", {{"query", "voip_active_calls"}}},
        {"query_metrics_range",
         {{"query", "voip_mos"}, {"start", "1700000000"}, {"end", "1700014340"}, {"step", "1m"}}},
        {"find_series", {{"match", "voip_calls_total"}}},
        {"list_metric_names", json::object()},
        {"list_label_values", {{"label_name", "sensor_ip"}}},
        {"get_metric_metadata", {{"metric", "voip_calls_total"}}},
        {"search_traces", {{"tapwire", "tapwire-sip"}, {"start", start}, {"end", end}}},
        {"get_trace", {{"trace_id", traceID}}},
        {"list_trace_tags", {{"start", start}, {"end", end}}},
        {"get_call_flow", {{"trace_id", traceID}}},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, args] : calls) {
      // A fresh session per call, so no state from one tool call reaches the next.
      mcpserver::SessionState session;
      const auto reply = fiber::call([&] {
        return server.handle(session, "tools/call", {{"name", name}, {"arguments", args}}, {});
      });
      // A protocol error is kept as text rather than failing here, so it shows up as a mismatch
      // with the baseline.
      out.emplace_back(name, reply ? *reply : "rpc error: " + reply.error().message);
    }
    mcpserver::SessionState session;
    const auto read = fiber::call([&] {
      return server.handle(session, "resources/read", {{"uri", "infra://tapwires"}}, {});
    });
    out.emplace_back("infra://tapwires", read ? *read : "rpc error: " + read.error().message);

    // Readiness, on a one-thread loop as /readyz runs it.
    const std::vector<health::Store> stores{{"prometheus", promStore_.url(), true, {}},
                                            {"jaeger", jaegerStore_.url(), false, {}}};
    // The probe checks both stores through a transport built like the tools' transports, but with
    // a 5-second timeout.
    auto probe = std::make_shared<health::ReadyProbe>(stores, transport(std::chrono::seconds(5)),
                                                      std::chrono::seconds(0));
    // The work guard keeps run() from returning before the probe's callback fires; the callback's
    // stop is what ends run().
    boost::asio::io_context ioc(1);
    auto work = boost::asio::make_work_guard(ioc);
    std::promise<std::string> verdict;
    probe->check(ioc.get_executor(), [&](const health::Readiness& r) {
      verdict.set_value(r.text);
      ioc.stop();  // kept connections' idle timers would hold the loop for their 90 s
    });
    ioc.run();
    // The promise was set before stop, so get() returns at once.
    out.emplace_back("readiness", verdict.get_future().get());
    // Unset on the normal path so the next Own run does not try the proxy that is destroyed on
    // return.
    unsetenv("http_proxy");
    return out;
  }

  // writes_ is read by the metric store's handler per request; the trace store takes its pattern
  // directly.
  void setWrites(FakeHttp::Writes w, fakejaeger::Write j) {
    writes_ = w;
    jaegerStore_.setWrite(j);
  }

  const fakejaeger::Instant now_;
  fakejaeger::Server jaegerStore_;
  FakeHttp::Writes writes_ = FakeHttp::Writes::Whole;
  // Atomic because the metric store's handler increments it while the test body reads it.
  std::atomic<int> compressed_{0};  // answers the metric store sent compressed
  // Declared last so it is built after writes_ and compressed_, which its handler uses, and
  // destroyed before them.
  FakeHttp promStore_;
};

// The first run, with whole writes on the own exchange and no compression, is the reference every
// later run must match byte for byte.
TEST_F(StoreWireTest, EveryRequestReadsAlikeHoweverTheAnswerIsWritten) {
  setWrites(FakeHttp::Writes::Whole, fakejaeger::Write::Whole);
  const auto want = askEverything(Transport::Own, false);
  EXPECT_EQ(compressed_, 0);  // on loopback nothing is asked to be compressed
  ASSERT_FALSE(want.empty());
  for (const auto& [name, text] : want) {
    SCOPED_TRACE(name);
    // Proves the reference answers are successes, so matching them cannot mean matching a shared
    // failure.
    EXPECT_EQ(text.find("isError"), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find("rpc error"), std::string::npos) << text.substr(0, 400);
  }
  // The readiness text is always the last entry and must begin with the metric store's verdict.
  EXPECT_EQ(want.back().second.find("prometheus: ok"), 0u) << want.back().second;

  // The fake trace store has the same patterns under its own names, less 100 Continue.
  const std::pair<FakeHttp::Writes, fakejaeger::Write> patterns[] = {
      {FakeHttp::Writes::Whole, fakejaeger::Write::Whole},
      {FakeHttp::Writes::HeadThenBody, fakejaeger::Write::HeadThenBody},
      {FakeHttp::Writes::Trickle, fakejaeger::Write::Trickle},
      {FakeHttp::Writes::Chunked, fakejaeger::Write::Chunked},
      {FakeHttp::Writes::Http10, fakejaeger::Write::CloseDelimited},
      {FakeHttp::Writes::Http10Length, fakejaeger::Write::CloseDelimited},
      {FakeHttp::Writes::Close, fakejaeger::Write::ConnectionClose},
      {FakeHttp::Writes::Continue, fakejaeger::Write::HeadThenBody},
  };
  // 2 transports × 2 compression settings × 8 write patterns gives 32 runs, each of 12 answers:
  // ten tools, the resource read and readiness.
  for (const Transport t : {Transport::Own, Transport::Proxy}) {
    for (const bool compress : {false, true}) {
      for (const auto& [promWrites, jaegerWrites] : patterns) {
        SCOPED_TRACE(std::string(t == Transport::Own ? "own exchange, " : "through a proxy, ") +
                     (compress ? "gzip, " : "") + FakeHttp::name(promWrites) + " / " +
                     std::string(fakejaeger::writeName(jaegerWrites)));
        setWrites(promWrites, jaegerWrites);
        const int before = compressed_;
        const auto got = askEverything(t, compress);
        // compressed_ must rise in exactly the runs that asked for compression.
        EXPECT_EQ(compressed_ > before, compress);
        // Checked before indexing so a short result cannot read past got's end.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
          EXPECT_TRUE(got[i].second == want[i].second)
              << want[i].first << " gave " << got[i].second.substr(0, 300);
      }
    }
  }
}

}  // namespace
}  // namespace tapwire
