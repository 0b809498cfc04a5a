// Smoke test of the metric tools against VictoriaMetrics, a store that speaks the Prometheus
// HTTP API: one server for the whole program, loaded through its import endpoint.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "internal/mcp/tools/metric_testing.hpp"
#include "testutil/prometheus/shared_stores.hpp"
#include "testutil/prometheus/stores.hpp"

namespace tapwire::tools {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::StartsWith;
using tools::metrictest::MetricTools;
using tools::metrictest::ToolAnswer;

// Thirty samples of voip_calls_active, one a minute from historyStart, valued i/4 (0, 0.25, …
// 7.25), so the sample at minute m holds m/4.
constexpr int kPoints = 30;  // voip_calls_active: one a minute, the newest ten minutes old

// Formats Unix seconds as second-precision UTC text ending in Z, the form the range test sends as
// start and expects back as each point's timestamp; gmtime_r ignores the local zone.
std::string utcText(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Shared by every test: the running store and the time its imported history begins.
struct Store {
  std::unique_ptr<testutil::VictoriaMetrics> vm;
  std::int64_t historyStart = 0;  // a multiple of five minutes
};

// VictoriaMetrics with a history imported; started once for the whole program.
base::Result<void> startStore(Store& st) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto started = testutil::VictoriaMetrics::Start();
  if (!started) return std::unexpected(started.error());
  st.vm = std::move(*started);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // An hour back, rounded down to five minutes so that 5m steps fall on sample times: now 1000000
  // gives 996400, then 996300.
  st.historyStart = (now - 3600) / 300 * 300;
  std::string text;
  // Three info series, one per sensor address, with no timestamp of their own.
  for (int s = 1; s <= 3; ++s)
    text += R"(tapwire_info{sensor_ip="10.0.0.)" + std::to_string(s) +
            R"(",service_name="tapwire-sip",version="1.8.1"} 1)" + "\n";
  // Timestamps in the text are milliseconds, which is seconds times 1000.
  for (int i = 0; i < kPoints; ++i)
    text += R"(voip_calls_active{sensor_ip="10.0.0.1"} )" + std::to_string(i / 4.0) + " " +
            std::to_string((st.historyStart + i * 60) * 1000) + "\n";
  if (auto ok = st.vm->importText(text); !ok) return ok;
  // The import is not assumed to be queryable at once, so this polls until all three info series
  // count, for up to 20 seconds.
  return st.vm->waitForValue("count(tapwire_info)", "3", std::chrono::seconds(20));
}

testutil::SharedStores<Store> store(startStore);

class VictoriaMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test fails here when the shared store could not start; each test gets its own server
    // and session.
    ASSERT_TRUE(store.ready());
    tools = std::make_unique<MetricTools>(store->vm->url());
  }

  // Expects a tool success and returns its structured content, which is null after a tool error.
  json ok(std::string_view tool, json args = json::object()) {
    const ToolAnswer got = tools->call(tool, std::move(args));
    EXPECT_FALSE(got.isError) << got.text;
    return got.structured;
  }

  std::unique_ptr<MetricTools> tools;
};

TEST_F(VictoriaMetricsTest, QueryMetrics) {
  const json got = ok("query_metrics", {{"query", "tapwire_info"}});
  ASSERT_EQ(got["total"], 3);
  // Each info series was imported with the value 1, which the tool returns as text.
  for (const json& s : got["samples"]) {
    EXPECT_EQ(s["value"], "1");
    EXPECT_EQ(s["labels"]["__name__"], "tapwire_info");
    EXPECT_EQ(s["labels"]["service_name"], "tapwire-sip");
  }
  const json one = ok("query_metrics", {{"query", R"(tapwire_info{sensor_ip="10.0.0.2"})"}});
  EXPECT_EQ(one["samples"][0]["labels"], (json{{"__name__", "tapwire_info"},
                                               {"sensor_ip", "10.0.0.2"},
                                               {"service_name", "tapwire-sip"},
                                               {"version", "1.8.1"}}));
}

TEST_F(VictoriaMetricsTest, QueryMetricsRange) {
  // Start is minute 5 of the history. End is sent as Unix seconds while start is sent as UTC text,
  // so both forms are exercised.
  const std::int64_t start = store->historyStart + 300;
  const json got = ok("query_metrics_range", {{"query", "voip_calls_active"},
                                              {"start", utcText(start)},
                                              {"end", std::to_string(start + 900)},
                                              {"step", "5m"}});
  ASSERT_EQ(got["total"], 1);
  const json& values = got["series"][0]["values"];
  // Steps at minutes 5, 10, 15 and 20 hit samples 5/4, 10/4, 15/4 and 20/4, and the values come
  // back without trailing zeros.
  const std::string want[] = {"1.25", "2.5", "3.75", "5"};
  ASSERT_EQ(values.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(values[i]["value"], want[i]);
    EXPECT_EQ(values[i]["timestamp"], utcText(start + static_cast<std::int64_t>(i) * 300));
    EXPECT_EQ(values[i]["labels"], json::object());
  }
}

TEST_F(VictoriaMetricsTest, ListMetricNames) {
  const json got = ok("list_metric_names");
  EXPECT_THAT(got["names"], Contains("tapwire_info"));
  EXPECT_THAT(got["names"], Contains("voip_calls_active"));
  EXPECT_EQ(got["by_prefix"]["tapwire"], json::array({"tapwire_info"}));
  EXPECT_EQ(got["by_prefix"]["voip"], json::array({"voip_calls_active"}));
  const json scoped = ok("list_metric_names", {{"match", R"({sensor_ip="10.0.0.3"})"}});
  EXPECT_EQ(scoped["names"], json::array({"tapwire_info"}));
}

TEST_F(VictoriaMetricsTest, FindSeries) {
  const json got = ok("find_series", {{"match", R"(tapwire_info{sensor_ip='10.0.0.1'})"}});
  ASSERT_EQ(got["total"], 1);
  EXPECT_EQ(got["series"][0], (json{{"__name__", "tapwire_info"},
                                    {"sensor_ip", "10.0.0.1"},
                                    {"service_name", "tapwire-sip"},
                                    {"version", "1.8.1"}}));
  // A limit of 2 over the three info series gives a short page, the full total and truncated set.
  const json paged = ok("find_series", {{"match", "tapwire_info"}, {"limit", 2}});
  EXPECT_EQ(paged["series"].size(), 2u);
  EXPECT_EQ(paged["total"], 3);
  EXPECT_EQ(paged["truncated"], true);
  // A malformed matcher comes back as a tool error carrying the client's text, not as a protocol
  // error.
  const ToolAnswer refused = tools->call("find_series", {{"match", "{"}});
  EXPECT_TRUE(refused.isError);
  EXPECT_THAT(refused.text, StartsWith("promclient series: "));
}

}  // namespace
}  // namespace tapwire::tools
