/*
 * Checks that the observers' counts come out as whole lines in render's text. One scenario feeds
 * each kind of observer with known calls and looks for the expected lines. A second test runs
 * parseStat on a /proc stat line whose command name holds spaces and parentheses, and on malformed
 * lines.
 */
#include "internal/platform/selfmetrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/selfmetrics/process.hpp"

namespace tapwire::selfmetrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(MetricsTest, ObserversFeedTheTextFormat) {
  Metrics m("v9.9.9");
  auto mcp = m.mcpObserver();
  const auto* ping = mcp->toolAdded("ping");
  ping->called(mcpserver::CallOutcome::Ok, 2ms);
  ping->called(mcpserver::CallOutcome::Ok, 30ms);
  ping->called(mcpserver::CallOutcome::Cancelled, 5s);
  // An empty tool name is counted as "(unknown)".
  mcp->toolAdded("")->called(mcpserver::CallOutcome::ProtocolError, {});
  // Two starts and one end leave calls_in_flight at 1.
  mcp->callStarted();
  mcp->callStarted();
  mcp->callEnded();
  mcp->sessionOpened();

  auto http = m.httpObserver();
  // The unmatched route gets index 0 and /mcp gets index 1.
  const std::size_t unmatched = http->routeAdded("");
  const std::size_t route = http->routeAdded("/mcp");
  http->answered(route, 200);
  http->answered(route, 200);
  http->answered(route, 401);
  http->answered(unmatched, 404);

  auto prom = m.storeObserver("prometheus");
  using O = httpclient::Exchange::Outcome;
  prom->exchanged({.endpoint = "/api/v1/query"}, {O::Answered, 200, 20ms});
  prom->exchanged({.endpoint = "/api/v1/label/{name}/values"}, {O::Answered, 503, 1ms});
  // 150 s is past the top bound of 60, so it lands only in +Inf. It still adds to this endpoint's
  // duration count of 2.
  prom->exchanged({.endpoint = "/api/v1/query"}, {O::TimedOut, 0, 150s});
  // /api/v2/new is not in the Prometheus list, and the next call names no endpoint, so both count
  // as "other" and give its expected 2.
  prom->exchanged({.endpoint = "/api/v2/new"}, {O::Answered, 200, 1ms});
  prom->exchanged({}, {O::Answered, 200, 1ms});
  auto jaeger = m.storeObserver("jaeger");
  jaeger->exchanged({.endpoint = "/api/traces/{id}"}, {O::Failed, 0, 1ms});

  const std::string text = m.render();
  // Ping's 2 ms, 30 ms and 5 s fall under the 0.0025, 0.05 and 10 bounds, giving cumulative counts
  // 1, 2 and 3 and a sum of 0.002+0.03+5 = 5.032. Registry series show their labels sorted by
  // name, while histogram series keep the family's label order.
  for (const char* line : {
           "tapwire_mcp_build_info{version=\"v9.9.9\"} 1",
           "tapwire_mcp_tool_calls_total{outcome=\"ok\",tool=\"ping\"} 2",
           "tapwire_mcp_tool_calls_total{outcome=\"cancelled\",tool=\"ping\"} 1",
           "tapwire_mcp_tool_calls_total{outcome=\"tool_error\",tool=\"ping\"} 0",
           "tapwire_mcp_tool_calls_total{outcome=\"protocol_error\",tool=\"(unknown)\"} 1",
           "tapwire_mcp_tool_call_duration_seconds_count{tool=\"ping\"} 3",
           "tapwire_mcp_tool_call_duration_seconds_bucket{tool=\"ping\",le=\"0.0025\"} 1",
           "tapwire_mcp_tool_call_duration_seconds_bucket{tool=\"ping\",le=\"0.05\"} 2",
           "tapwire_mcp_tool_call_duration_seconds_bucket{tool=\"ping\",le=\"+Inf\"} 3",
           "tapwire_mcp_tool_call_duration_seconds_sum{tool=\"ping\"} 5.032",
           "tapwire_mcp_calls_in_flight 1",
           "tapwire_mcp_sessions 1",
           "tapwire_mcp_http_responses_total{code=\"200\",route=\"/mcp\"} 2",
           "tapwire_mcp_http_responses_total{code=\"401\",route=\"/mcp\"} 1",
           "tapwire_mcp_http_responses_total{code=\"404\",route=\"(unmatched)\"} 1",
           "tapwire_mcp_store_requests_total{endpoint=\"/api/v1/query\",outcome=\"ok\","
           "store=\"prometheus\"} 1",
           "tapwire_mcp_store_requests_total{endpoint=\"/api/v1/query\",outcome=\"timeout\","
           "store=\"prometheus\"} 1",
           "tapwire_mcp_store_requests_total{endpoint=\"/api/v1/label/{name}/values\","
           "outcome=\"server_error\",store=\"prometheus\"} 1",
           "tapwire_mcp_store_requests_total{endpoint=\"other\",outcome=\"ok\","
           "store=\"prometheus\"} 2",
           "tapwire_mcp_store_requests_total{endpoint=\"/api/traces/{id}\",outcome=\"error\","
           "store=\"jaeger\"} 1",
           "tapwire_mcp_store_request_duration_seconds_count{store=\"prometheus\","
           "endpoint=\"/api/v1/query\"} 2",
           "# TYPE process_cpu_seconds_total counter",
           "# TYPE process_resident_memory_bytes gauge",
           "# TYPE process_open_fds gauge",
           "# TYPE process_threads gauge",
           "# TYPE process_start_time_seconds gauge",
       }) {
    // The trailing newline pins the line's end, so an expected count of 2 cannot match 20.
    EXPECT_THAT(text, HasSubstr(std::string(line) + "\n"));
  }
  // The 200 answers were counted on /mcp only, not on the route with index 0.
  EXPECT_THAT(text, Not(HasSubstr("code=\"200\",route=\"(unmatched)\"")));
}

TEST(ParseStatTest, ReadsTheFiguresAfterTheCommandName) {
  // A command name with spaces and a parenthesis, as /proc writes it.
  const std::string line =
      "4242 (tap (wire) mcp) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 7 0 "
      "12345 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  statFigures s;
  // A utime of 250 plus an stime of 50, at 100 ticks per second, gives 3 s of CPU. A start of
  // 12345 ticks is 123.45 s after the boot time. An rss of 2560 pages at 4096 bytes each gives the
  // resident bytes.
  ASSERT_TRUE(parseStat(line, 1'700'000'000, 100, 4096, s));
  EXPECT_DOUBLE_EQ(s.cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(s.threads, 7);
  EXPECT_DOUBLE_EQ(s.startTimeSeconds, 1'700'000'123.45);
  EXPECT_DOUBLE_EQ(s.virtualBytes, 104857600);
  EXPECT_DOUBLE_EQ(s.residentBytes, 2560.0 * 4096);
  // The first two bad lines have no closing parenthesis, and the other two end before the 14th
  // field.
  for (const std::string bad : {"", "4242 tapwire S 1", "4242 (x) S 1 2 3", "4242 (x) S x y"})
    EXPECT_FALSE(parseStat(bad, 0, 100, 4096, s)) << bad;
}

}  // namespace
}  // namespace tapwire::selfmetrics
