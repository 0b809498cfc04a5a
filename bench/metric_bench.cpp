// The metric query tools, measured in one run:
//
// 1. Throughput of the whole road from store bytes to the tool's result text, for a
//    query_metrics answer of 50,000 samples and a query_metrics_range answer of 500 series of
//    1,000 points, beside simdjson's raw parse of the same bytes (the DOM parser, which picks
//    the best kernel at run time, and the on-demand parser as this build compiles it) and
//    beside the steps of the road: the loopback transfer, the client's decoding, the tool's
//    handler, and the server's encoding of the result.
// 2. Latency of query_metrics through the MCP server beside the same query sent straight to a
//    real Prometheus, interleaved in one run after a warm-up.
//
// 3. The answer budget ("budget"): answer bytes without and with it, and the cost of the range
//    tool's second query at a coarser step.
//
// Usage: metric_bench [latency rounds (default 300)] [throughput|latency|budget]. Build it with the
// release preset. "metric_bench N vector" (or "matrix") only runs the default-page tool call
// N times, for a profiler.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "cmd/mcp/register.hpp"
#include "internal/mcp/tools/metric_query.hpp"
#include "internal/mcp/tools/prometheus.hpp"
#include "internal/platform/heap/heap.hpp"
#include "internal/platform/promclient/client.hpp"
#include "internal/platform/promclient/wire.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/mcpserver/server.hpp"
#include "lib/record/text.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/mcp_session.hpp"
#include "testutil/prometheus/stores.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace tapwire;

// ---- store answers ----

// A label set sorted by name, as Prometheus writes every one.
std::string labels(int i) {
  return R"({"__name__":"voip_calls_total","callee_domain":"pbx.example.com","caller_domain":"d)" +
         std::to_string(i) + R"(.example.com","instance":"10.0.)" + std::to_string(i % 251) +
         R"(.7:9464","job":"tapwire","operation_id":"op)" + std::to_string(i % 13) +
         R"(","sensor_id":"s)" + std::to_string(i % 97) + R"(","sensor_ip":"10.0.)" +
         std::to_string(i % 251) + R"(.7"})";
}

std::string valueText(int i) {
  // Counters, rates and ratios, as a store writes them.
  switch (i % 4) {
    case 0:
      return std::to_string(i * 37);
    case 1:
      return "0.0" + std::to_string(1000003 + i);
    case 2:
      return std::to_string(i) + ".25";
    default:
      return "1.5e-05";
  }
}

std::string vectorAnswer(int n) {
  std::string out = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"metric":)" + labels(i) + R"(,"value":[1700000000.123,")" + valueText(i) + "\"]}";
  }
  return out + "]}}";
}

std::string matrixAnswer(int series, int points) {
  std::string out = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < series; ++s) {
    if (s > 0) out += ',';
    out += R"({"metric":)" + labels(s) + R"(,"values":[)";
    for (int p = 0; p < points; ++p) {
      if (p > 0) out += ',';
      out += "[" + std::to_string(1700000000 + p * 15) + ",\"" + valueText(s + p) + "\"]";
    }
    out += "]}";
  }
  return out + "]}}";
}

// ---- timing ----

// The best time of runs calls of f, in seconds: the machine is shared, and the best run is
// the one least disturbed by others.
double bestSeconds(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

double mbps(std::size_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / 1e6;
}

// ---- raw parses ----

std::size_t domParse(simdjson::dom::parser& parser, const simdjson::padded_string& text) {
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc)) {
    std::fprintf(stderr, "dom parse failed\n");
    std::exit(1);
  }
  return 1;
}

// Visits every value with the on-demand parser, reading each string and number.
std::size_t walk(simdjson::ondemand::value v) {
  using namespace simdjson::ondemand;
  json_type t;
  if (v.type().get(t)) return 0;
  std::size_t n = 1;
  switch (t) {
    case json_type::object: {
      object o;
      if (v.get_object().get(o)) return n;
      for (auto field : o) {
        std::string_view key;
        value member;
        if (field.unescaped_key().get(key) || field.value().get(member)) return n;
        n += walk(member);
      }
      break;
    }
    case json_type::array: {
      array a;
      if (v.get_array().get(a)) return n;
      for (auto item : a) {
        value member;
        if (item.get(member)) return n;
        n += walk(member);
      }
      break;
    }
    case json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return n;
      break;
    }
    case json_type::number: {
      double d;
      if (v.get_double().get(d)) return n;
      break;
    }
    default:
      break;
  }
  return n;
}

std::size_t onDemandWalk(simdjson::ondemand::parser& parser, const simdjson::padded_string& text) {
  simdjson::ondemand::document doc;
  if (parser.iterate(text).get(doc)) return 0;
  simdjson::ondemand::object top;
  if (doc.get_object().get(top)) return 0;
  std::size_t n = 0;
  for (auto field : top) {
    simdjson::ondemand::value v;
    if (field.value().get(v)) return n;
    n += walk(v);
  }
  return n;
}

// ---- the tool road ----

struct ToolRoad {
  std::string name;  // query_metrics or query_metrics_range
  json args;
};

void throughput(const std::string& title, const std::string& body, const ToolRoad& road, int runs) {
  std::printf("\n%s: %.1f MB of store answer\n", title.c_str(),
              static_cast<double>(body.size()) / 1e6);

  const simdjson::padded_string padded(body);
  simdjson::dom::parser dom;
  const double domT = bestSeconds(runs, [&] { domParse(dom, padded); });
  simdjson::ondemand::parser od;
  std::size_t values = 0;
  const double odT = bestSeconds(runs, [&] { values = onDemandWalk(od, padded); });

  const double decodeT = bestSeconds(runs, [&] {
    std::string copy;
    copy.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    copy = body;
    promclient::Decoder d;
    auto env = d.envelope(copy, true);
    auto data = d.queryData(copy, *env);
    if (!data) std::fprintf(stderr, "decode: %s\n", data.error().text.c_str());
  });

  testutil::FakeHttp store(
      [&](const testutil::FakeHttp::Request&) { return testutil::FakeHttp::Reply{.body = body}; });
  const httpclient::Client http;
  const double transferT = bestSeconds(runs, [&] {
    auto r = http.Do({}, {httpclient::Method::Post, store.url() + "/api/v1/query", {}, "x"});
    if (!r || r->body.size() != body.size()) std::fprintf(stderr, "transfer failed\n");
  });

  auto client = promclient::New(store.url());
  mcpserver::Server server(mcpserver::Implementation{"bench", "v0"});
  // The whole answer is the measure here, so without the answer budget.
  tools::RegisterPrometheusTools(server, *client, tools::ToolLimits{.answerBudget = 0});
  mcpserver::SessionState session;
  const json params = {{"name", road.name}, {"arguments", road.args}};

  // The handler alone: transfer, decoding, paging and the tool's records; then the server's
  // steps on its result: writing the record as text, then the call result holding that text
  // twice (escaped as the text block, and as it stands as the structured content).
  const double handlerT = bestSeconds(runs, [&] {
    if (road.name == "query_metrics") {
      tools::QueryMetricsInput in{.Query = "x", .Limit = road.args["limit"].get<std::int64_t>()};
      auto out = tools::queryMetrics({}, *client, in);
      if (!out) std::fprintf(stderr, "%s\n", out.error().text.c_str());
    } else {
      tools::QueryMetricsRangeInput in{.Query = "x",
                                       .Limit = road.args["limit"].get<std::int64_t>()};
      auto out = tools::queryMetricsRange({}, *client, in);
      if (!out) std::fprintf(stderr, "%s\n", out.error().text.c_str());
    }
  });
  std::string text;
  double encodeT = 0;
  if (road.name == "query_metrics") {
    auto out = tools::queryMetrics({}, *client, {.Query = "x", .Limit = 1 << 30});
    encodeT = bestSeconds(runs, [&] { text = *record::encodeText(*out); });
  } else {
    auto out = tools::queryMetricsRange({}, *client, {.Query = "x", .Limit = 1 << 30});
    encodeT = bestSeconds(runs, [&] { text = *record::encodeText(*out); });
  }
  const double writeT = bestSeconds(runs, [&] {
    std::string result;
    result.reserve(text.size() * 2 + text.size() / 8);
    record::appendJSONString(result, text);
    result += text;
  });

  std::size_t resultBytes = 0;
  const double wholeT = bestSeconds(runs, [&] {
    auto reply = server.handle(session, "tools/call", params, mcpserver::CallContext{});
    if (!reply) {
      std::fprintf(stderr, "tools/call: %s\n", reply.error().message.c_str());
      return;
    }
    resultBytes = reply->size();
  });

  const json pageParams = {{"name", road.name}, {"arguments", {{"query", "x"}}}};
  const double pageT = bestSeconds(runs, [&] {
    if (!server.handle(session, "tools/call", pageParams, mcpserver::CallContext{}))
      std::fprintf(stderr, "tools/call failed\n");
  });

  // The machine's speed drifts between phases; the goal's ratio is measured with the parse,
  // the transfer and the default-page call taking turns, each at its best.
  double pairDom = 1e300, pairPage = 1e300, pairTransfer = 1e300;
  for (int r = 0; r < 3 * runs; ++r) {
    pairDom = std::min(pairDom, bestSeconds(1, [&] { domParse(dom, padded); }));
    pairTransfer = std::min(
        pairTransfer, bestSeconds(1, [&] {
          (void)http.Do({}, {httpclient::Method::Post, store.url() + "/api/v1/query", {}, "x"});
        }));
    pairPage =
        std::min(pairPage, bestSeconds(1, [&] {
                   (void)server.handle(session, "tools/call", pageParams, mcpserver::CallContext{});
                 }));
  }

  std::printf("  %-58s %9.0f MB/s %9.1f ms\n",
              ("simdjson DOM parse (run-time kernel: " +
               simdjson::get_active_implementation()->name() + ")")
                  .c_str(),
              mbps(body.size(), domT), domT * 1e3);
  std::printf("  %-58s %9.0f MB/s %9.1f ms  (%zu values)\n",
              ("simdjson on-demand walk (compiled kernel: " +
               simdjson::builtin_implementation()->name() + ")")
                  .c_str(),
              mbps(body.size(), odT), odT * 1e3, values);
  std::printf("  %-58s %9.0f MB/s %9.1f ms\n", "promclient decoding (bytes to samples)",
              mbps(body.size(), decodeT), decodeT * 1e3);
  std::printf("  %-58s %9.0f MB/s %9.1f ms\n", "loopback HTTP transfer (libcurl)",
              mbps(body.size(), transferT), transferT * 1e3);
  std::printf("  %-58s %9.0f MB/s %9.1f ms\n", "tool handler (transfer, decoding, records)",
              mbps(body.size(), handlerT), handlerT * 1e3);
  std::printf("  %-58s %9.0f MB/s %9.1f ms  (%.1f MB)\n", "server: result record to text",
              mbps(body.size(), encodeT), encodeT * 1e3, static_cast<double>(text.size()) / 1e6);
  std::printf("  %-58s %9.0f MB/s %9.1f ms\n", "server: text block and structured copy",
              mbps(body.size(), writeT), writeT * 1e3);
  std::printf("  %-58s %9.0f MB/s %9.1f ms  (%.1f MB of result)\n",
              "whole road: tools/call to result text", mbps(body.size(), wholeT), wholeT * 1e3,
              static_cast<double>(resultBytes) / 1e6);
  std::printf("  %-58s %9.0f MB/s %9.1f ms\n", "whole road, default page (500 samples, 50 series)",
              mbps(body.size(), pageT), pageT * 1e3);
  std::printf("  beside the DOM parse: whole road %.0f%% (%.0f%% without the transfer)\n",
              100 * domT / wholeT, 100 * domT / (wholeT - transferT));
  std::printf(
      "  taking turns: DOM parse %.1f ms, transfer %.1f ms, default page %.1f ms: %.0f%% of the "
      "parse's throughput (%.0f%% without the transfer)\n",
      pairDom * 1e3, pairTransfer * 1e3, pairPage * 1e3, 100 * pairDom / pairPage,
      100 * pairDom / (pairPage - pairTransfer));
}

// ---- latency ----

struct PromConn {
  PromConn(std::uint16_t port, std::string prefix) : conn(port), path(std::move(prefix)) {}

  bool query(const std::string& form, testutil::RawResponse& out) {
    const std::string req = "POST " + path +
                            "/api/v1/query HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(form.size()) + "\r\n\r\n" + form;
    if (!conn.send(req)) return false;
    auto head = conn.readHead();
    if (!head) return false;
    out = std::move(*head);
    return conn.readBody(out) && out.status == 200;
  }

  testutil::RawConn conn;
  std::string path;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string exposition() {
  std::string out = "# HELP tapwire_info Sensor identity.\n# TYPE tapwire_info gauge\n";
  for (int s = 0; s < 3; ++s)
    out += R"(tapwire_info{sensor_ip="10.0.0.)" + std::to_string(s) +
           R"(",version="1.8.1",service_name="tapwire-sip"} 1)" + "\n";
  out += "# HELP voip_calls_total Total completed calls\n# TYPE voip_calls_total counter\n";
  for (int i = 0; i < 700; ++i)
    out += R"(voip_calls_total{sensor_ip="10.0.0.)" + std::to_string(i % 3) +
           R"(",caller_domain="d)" + std::to_string(i) + R"(.example.com"} )" +
           std::to_string(i * 3) + "\n";
  return out;
}

int latency(int rounds) {
  std::printf("\nquery_metrics through the server beside the same query sent to Prometheus\n");
  const std::string body = exposition();
  testutil::FakeHttp exporter([&](const testutil::FakeHttp::Request&) {
    return testutil::FakeHttp::Reply{.body = body, .contentType = "text/plain; version=0.0.4"};
  });
  auto prom = testutil::Prometheus::Start(
      {.targets = {{"tapwire", "127.0.0.1:" + std::to_string(exporter.port())}}});
  if (!prom) {
    std::fprintf(stderr, "%s\n", prom.error().text.c_str());
    return 1;
  }
  if (auto ok = (*prom)->waitForValue("count(voip_calls_total)", "700", std::chrono::seconds(30));
      !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text.c_str());
    return 1;
  }

  auto client = promclient::New((*prom)->url());
  config cfg{.listenAddr = "127.0.0.1:" + std::to_string(testutil::freeLoopbackPort()),
             .logLevel = "warn",
             .logFormat = "logfmt",
             .prometheusAddr = (*prom)->url(),
             .jaegerAddr = "",
             .jaegerMaxScan = 500};
  App app = newServer(*client, nullptr, cfg);
  if (auto ok = app.http->listen(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text.c_str());
    return 1;
  }
  std::thread serving([&] { (void)app.http->serve(); });

  testutil::McpSession mcp(app.http->port());
  if (!mcp.initialize()) {
    std::fprintf(stderr, "initialize failed\n");
    return 1;
  }
  PromConn direct((*prom)->port(), "");

  struct Query {
    std::string label;
    std::string expr;
  };
  const Query queries[] = {{"tapwire_info (3 samples)", "tapwire_info"},
                           {"voip_calls_total (700 samples, page of 500)", "voip_calls_total"}};
  const httpclient::Client curl;
  std::printf("  %-44s %11s %11s %11s %11s %11s %7s\n", "query (p50, then p90)", "direct",
              "libcurl", "in-process", "server", "server p90", "ratio");
  for (const Query& q : queries) {
    const std::string call =
        json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", {{"name", "query_metrics"}, {"arguments", {{"query", q.expr}}}}}}
            .dump();
    std::vector<double> viaServer, straight, viaCurl, inProcess;
    testutil::RawResponse r;
    // The MCP layer called on this thread: the server's work without its HTTP front and
    // without handing the call to a worker thread.
    mcpserver::SessionState session;
    const json params = {{"name", "query_metrics"}, {"arguments", {{"query", q.expr}}}};
    const auto since = [](Clock::time_point t0) {
      return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    };
    // Warm-up, then interleave the roads so that all see the store in the same state.
    const auto warmUntil = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < warmUntil) {
      mcp.post(call, r);
      direct.query("query=" + httpclient::queryEscape(q.expr), r);
    }
    for (int i = 0; i < rounds; ++i) {
      const auto now = std::chrono::system_clock::now();
      const std::string form =
          "query=" + httpclient::queryEscape(q.expr) +
          "&time=" + std::to_string(std::chrono::duration<double>(now.time_since_epoch()).count());
      auto t0 = Clock::now();
      if (!direct.query(form, r)) std::fprintf(stderr, "direct query failed\n");
      straight.push_back(since(t0));
      t0 = Clock::now();
      auto viaLib = curl.Do({}, {httpclient::Method::Post,
                                 (*prom)->url() + "/api/v1/query",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 form});
      if (!viaLib || viaLib->status != 200) std::fprintf(stderr, "libcurl query failed\n");
      viaCurl.push_back(since(t0));
      t0 = Clock::now();
      if (!app.mcp->handle(session, "tools/call", params, mcpserver::CallContext{}))
        std::fprintf(stderr, "in-process call failed\n");
      inProcess.push_back(since(t0));
      t0 = Clock::now();
      r = {};
      const bool sent = mcp.post(call, r);
      if (!sent || r.body.find("\"isError\":true") != std::string::npos)
        std::fprintf(stderr, "tool call %d failed after %.0f us (%s, status %d): %s\n", i,
                     since(t0), sent ? "answered" : "no answer", r.status,
                     r.body.substr(0, 300).c_str());
      viaServer.push_back(since(t0));
    }
    const double d50 = percentile(straight, 0.5), s50 = percentile(viaServer, 0.5);
    std::printf("  %-44s %8.0f us %8.0f us %8.0f us %8.0f us %8.0f us %6.2fx\n", q.label.c_str(),
                d50, percentile(viaCurl, 0.5), percentile(inProcess, 0.5), s50,
                percentile(viaServer, 0.9), s50 / d50);
  }
  // The server's own share: a tool call that asks no store.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                           R"("params":{"name":"ping","arguments":{}}})";
  std::vector<double> pings;
  testutil::RawResponse r;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    mcp.post(ping, r);
    pings.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("  %-44s %11s %11s %11s %8.0f us %8.0f us\n", "ping tool call (no store)", "", "", "",
              percentile(pings, 0.5), percentile(pings, 0.9));
  app.http->stop();
  serving.join();
  return 0;
}

// Runs the default-page tool call of one answer rounds times, for a profiler to watch.
int loop(const std::string& which, int rounds) {
  const std::string body = which == "vector" ? vectorAnswer(50000) : matrixAnswer(500, 1000);
  testutil::FakeHttp store(
      [&](const testutil::FakeHttp::Request&) { return testutil::FakeHttp::Reply{.body = body}; });
  auto client = promclient::New(store.url());
  mcpserver::Server server(mcpserver::Implementation{"bench", "v0"});
  tools::RegisterPrometheusTools(server, *client, tools::ToolLimits{.answerBudget = 0});
  mcpserver::SessionState session;
  const json params = {{"name", which == "vector" ? "query_metrics" : "query_metrics_range"},
                       {"arguments", {{"query", "x"}}}};
  const double t = bestSeconds(rounds, [&] {
    if (!server.handle(session, "tools/call", params, mcpserver::CallContext{}))
      std::fprintf(stderr, "tools/call failed\n");
  });
  std::printf("best of %d: %.1f ms\n", rounds, t * 1e3);
  return 0;
}

// One form parameter of a request body.
std::string formParam(const std::string& body, const std::string& name) {
  const std::string key = name + "=";
  for (std::size_t at = 0; at < body.size();) {
    std::size_t amp = body.find('&', at);
    if (amp == std::string::npos) amp = body.size();
    if (body.compare(at, key.size(), key) == 0)
      return body.substr(at + key.size(), amp - at - key.size());
    at = amp + 1;
  }
  return "";
}

// A range answer as the store gives it: one point per step between the bounds asked for.
std::string stepMatrix(const std::string& body, int series) {
  const auto start = static_cast<std::int64_t>(std::stod(formParam(body, "start")));
  const auto end = static_cast<std::int64_t>(std::stod(formParam(body, "end")));
  const auto step = static_cast<std::int64_t>(std::stod(formParam(body, "step")));
  std::string out = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < series; ++s) {
    if (s > 0) out += ',';
    out += R"({"metric":)" + labels(s) + R"(,"values":[)";
    for (std::int64_t t = start; t <= end; t += step) {
      if (t != start) out += ',';
      out += "[" + std::to_string(t) + ",\"" + valueText(static_cast<int>(t / step)) + "\"]";
    }
    out += "]}";
  }
  return out + "]}}";
}

// The answer budget: the bytes of a day of four series at the default step without the budget
// and with it (the ladder's step), and the time of that call, which asks the store twice,
// beside one call at the step it chose; then find_series of 500 label sets without and with.
int budget(int rounds) {
  testutil::FakeHttp store([](const testutil::FakeHttp::Request& r) {
    if (r.target.starts_with("/api/v1/series")) {
      std::string sets = R"({"status":"success","data":[)";
      for (int i = 0; i < 500; ++i) sets += (i > 0 ? "," : "") + labels(i);
      return testutil::FakeHttp::Reply{.body = sets + "]}"};
    }
    return testutil::FakeHttp::Reply{.body = stepMatrix(r.body, 4)};
  });
  auto client = promclient::New(store.url());
  mcpserver::SessionState session;
  mcpserver::Server unbounded(mcpserver::Implementation{"bench", "v0"});
  tools::RegisterPrometheusTools(unbounded, *client, tools::ToolLimits{.answerBudget = 0});
  mcpserver::Server bounded(mcpserver::Implementation{"bench", "v0"});
  tools::RegisterPrometheusTools(bounded, *client);
  auto call = [&](mcpserver::Server& server, const json& params) {
    auto reply = server.handle(session, "tools/call", params, mcpserver::CallContext{});
    if (!reply) std::fprintf(stderr, "tools/call failed\n");
    return reply ? json::parse(*reply) : json();
  };
  auto textBytes = [](const json& result) {
    return result["content"][0]["text"].get<std::string>().size();
  };
  const json day = {
      {"name", "query_metrics_range"},
      {"arguments", {{"query", "sum by (sensor_ip) (rate(x[5m]))"}, {"start", "-24h"}}}};
  const json whole = call(unbounded, day);
  const json fitted = call(bounded, day);
  const std::string step = fitted["structuredContent"].value("step", "1m");
  std::printf(
      "\nquery_metrics_range, 24h of 4 series, no step: %zu bytes at 1m without the "
      "budget, %zu bytes at %s with it (budget %zu)\n",
      textBytes(whole), textBytes(fitted), step.c_str(), tools::kDefaultAnswerBudget);
  json atStep = day;
  atStep["arguments"]["step"] = step;
  const double ladderT = bestSeconds(rounds, [&] { call(bounded, day); });
  const double oneT = bestSeconds(rounds, [&] { call(bounded, atStep); });
  const double defaultT = bestSeconds(rounds, [&] { call(unbounded, day); });
  std::printf(
      "  best of %d: %.2f ms with the ladder (two store queries), %.2f ms for one query "
      "at %s, %.2f ms for the whole 1m answer without the budget\n",
      rounds, ladderT * 1e3, oneT * 1e3, step.c_str(), defaultT * 1e3);
  const json series = {{"name", "find_series"}, {"arguments", {{"match", "x"}}}};
  const json cut = call(bounded, series);
  std::printf(
      "find_series, 500 label sets: %zu bytes without the budget, %zu bytes with it "
      "(%zu series kept)\n",
      textBytes(call(unbounded, series)), textBytes(cut),
      cut["structuredContent"]["series"].size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string only = argc > 2 ? argv[2] : "";  // "throughput" or "latency"
  heap::keepFreedMemory();                           // as the server does
  ::setenv("TZ", "UTC", 1);
  std::printf("simdjson: run-time kernel %s, on-demand compiled for %s\n",
              simdjson::get_active_implementation()->name().c_str(),
              simdjson::builtin_implementation()->name().c_str());

  if (only == "latency") return latency(rounds);
  if (only == "budget") return budget(rounds);
  if (only == "vector" || only == "matrix") return loop(only, rounds);
  const std::string vector = vectorAnswer(50000);
  throughput("query_metrics, 50,000 samples (limit 50000: every sample rendered)", vector,
             {"query_metrics", {{"query", "x"}, {"limit", 50000}}}, 7);
  const std::string matrix = matrixAnswer(500, 1000);
  throughput("query_metrics_range, 500 series x 1,000 points (limit 500)", matrix,
             {"query_metrics_range", {{"query", "x"}, {"limit", 500}}}, 5);
  return only == "throughput" ? 0 : latency(rounds);
}
