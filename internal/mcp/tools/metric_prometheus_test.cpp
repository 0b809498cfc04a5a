// The six metric tools against a real Prometheus: one server for the whole program, served
// under a path prefix, scraping two exporters of ours every second (one in the text format,
// one in OpenMetrics with a unit) and holding three hours of history loaded with promtool.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "internal/mcp/tools/metric_testing.hpp"
#include "testutil/fake_http.hpp"
#include "testutil/prometheus/shared_stores.hpp"
#include "testutil/prometheus/stores.hpp"

namespace tapwire::tools {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testutil::FakeHttp;
using tools::metrictest::MetricTools;
using tools::metrictest::ToolAnswer;

// More than one 500-sample page of query_metrics without the budget, so offset 600 leaves a last
// page of 100.
constexpr int kCallSeries = 700;      // voip_calls_total: enough to page
// More than one 1000-value page of list_label_values, leaving 500 for the second page.
constexpr int kRegistrations = 1500;  // values of the label "aor"
// Points i = 0 to 169 sit at historyStart + i minutes; the whole-history range test expects
// exactly this many values per series.
constexpr int kHistoryPoints = 170;   // one a minute, ending ten minutes before the start
// Indexed by sensor number; common derives sensor_id s1 to s3 and operation_id from the same
// index.
const char* const kSensors[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};

// Left-pads with zeros to width: pad(7, 3) is "007", pad(42, 4) is "0042". The number must have at
// most width digits. Padding keeps text order equal to numeric order, which the paging tests rely
// on ("sip:u0000@…" first, "sip:u1000@…" at offset 1000).
std::string pad(int i, int width) {
  std::string s = std::to_string(i);
  return std::string(static_cast<std::size_t>(width) - s.size(), '0') + s;
}

std::string common(int sensor) {
  return R"(sensor_ip=")" + std::string(kSensors[sensor]) + R"(",sensor_id="s)" +
         std::to_string(sensor + 1) + R"(",operation_id="op)" + std::to_string(sensor % 2) + "\"";
}

// The text exposition of the main exporter (job "tapwire").
std::string mainExposition() {
  // Each metric's HELP and TYPE lines are written once, before all its series, as the text format
  // expects.
  std::string out =
      "# HELP tapwire_info Sensor identity and configuration (value always 1).\n"
      "# TYPE tapwire_info gauge\n";
  // One tapwire_info series per sensor, with version 1.8.0 to 1.8.2 and interface eth0 to eth2.
  for (int s = 0; s < 3; ++s) {
    // The third filter has a quote and a backslash, which must come back unharmed.
    const std::string filter =
        s == 2 ? R"(host \"pbx\\1\")" : "udp port 5060 or (udp and portrange 10000-20000)";
    // For sensor 2 the raw text is host \"pbx\\1\", which the exposition format unescapes to host
    // "pbx\1", the value QueryMetricsReturnsFullLabelSets expects back.
    out += "tapwire_info{" + common(s) + R"(,version="1.8.)" + std::to_string(s) +
           R"(",interface="eth)" + std::to_string(s) + R"(",bpf_filter=")" + filter +
           R"(",service_name="tapwire-sip"} 1)" + "\n";
  }
  // Fraud thresholds whose values exercise the number texts.
  const std::pair<const char*, const char*> fraud[] = {
      {"tapwire_fraud_rcc_threshold", "0"},          {"tapwire_fraud_hfr_pct", "0.25"},
      {"tapwire_fraud_scd_window_s", "1e+21"},       {"tapwire_fraud_scd_min_duration_s", "1e-07"},
      {"tapwire_fraud_auth_flood_threshold", "NaN"},
  };
  // Each threshold is sent as the text given, such as 1e+21 or NaN, for all three sensors;
  // QueryMetricsWritesTheStoreNumbersAsPlainDecimals checks how those come back.
  for (const auto& [name, value] : fraud) {
    out += "# HELP " + std::string(name) + " Fraud threshold.\n# TYPE " + name + " gauge\n";
    for (int s = 0; s < 3; ++s) out += std::string(name) + "{" + common(s) + "} " + value + "\n";
  }
  out += "# HELP voip_calls_total Total completed calls\n# TYPE voip_calls_total counter\n";
  // Each series gets its own caller_domain d000 to d699 and value i; sensors cycle with i % 3, so
  // every sensor has series.
  for (int i = 0; i < kCallSeries; ++i)
    out += "voip_calls_total{" + common(i % 3) + R"(,caller_domain="d)" + pad(i, 3) +
           R"(.example.com",callee_domain="pbx.example.com"} )" + std::to_string(i) + "\n";
  out +=
      "# HELP voip_registrations_active Currently active SIP registrations\n"
      "# TYPE voip_registrations_active gauge\n";
  // All registrations sit on sensor 0 and differ only in aor, u0000 to u1499.
  for (int i = 0; i < kRegistrations; ++i)
    out += "voip_registrations_active{" + common(0) + R"(,aor="sip:u)" + pad(i, 4) +
           R"(@example.com"} 1)" + "\n";
  // A name starting with "_" gets its own group in list_metric_names.
  out +=
      "# HELP _tapwire_debug_build Present on debug builds.\n# TYPE _tapwire_debug_build gauge\n"
      "_tapwire_debug_build 1\n";
  return out;
}

// The edge exporter (job "tapwire-edge") speaks OpenMetrics, the format that carries units,
// and describes tapwire_info in other words, so that the metric has two metadata entries.
constexpr std::string_view kEdgeExposition =
    "# TYPE voip_call_duration_seconds gauge\n"
    "# UNIT voip_call_duration_seconds seconds\n"
    "# HELP voip_call_duration_seconds Call duration in seconds.\n"
    "voip_call_duration_seconds{sensor_ip=\"10.0.1.1\"} 12.5\n"
    "# TYPE tapwire_info gauge\n"
    "# HELP tapwire_info Edge sensor identity.\n"
    "tapwire_info{sensor_ip=\"10.0.1.1\",service_name=\"tapwire-edge\"} 1\n"
    "# EOF\n";

// Whole minutes of history: voip_calls_active on two sensors, point i at historyStart + i min,
// worth i/4 on the first sensor and i on the second (NaN at i = 10).
std::string history(std::int64_t historyStart) {
  // Timestamps are written in seconds, and the trailing "# EOF" closes the OpenMetrics text.
  std::string out =
      "# HELP voip_calls_active Currently active calls\n"
      "# TYPE voip_calls_active gauge\n";
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < kHistoryPoints; ++i) {
      // std::to_string(i / 4.0) writes "2.500000" for i = 10, which the store reads back as 2.5;
      // sensor 1 gets NaN at i = 10.
      const std::string value =
          s == 0 ? std::to_string(i / 4.0) : (i == 10 ? "NaN" : std::to_string(i));
      out += "voip_calls_active{" + common(s) + "} " + value + " " +
             std::to_string(historyStart + i * 60) + "\n";
    }
  }
  return out + "# EOF\n";
}

// Formats seconds since the epoch as UTC text in whole seconds: 0 gives "1970-01-01T00:00:00Z".
// gmtime_r does not depend on TZ.
std::string utcText(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The sample or series of a result whose "sensor_ip" label is ip (the store's order of series
// is its own).
json bySensor(const json& list, std::string_view ip) {
  // A sample without labels or sensor_ip compares as "". With no match, the failure is recorded
  // and an empty object is returned, so later expectations fail instead of the test stopping.
  for (const json& item : list)
    if (item["labels"].value("sensor_ip", "") == ip) return item;
  ADD_FAILURE() << "no sensor_ip " << ip << " in " << list;
  return json::object();
}

// Everything the tests share; started once by the environment below.
struct Store {
  // Each exporter serves a fixed body on its own port; the store scrapes them as jobs tapwire and
  // tapwire-edge.
  std::unique_ptr<FakeHttp> mainExporter;
  std::unique_ptr<FakeHttp> edgeExporter;
  std::unique_ptr<testutil::Prometheus> prometheus;
  // Set by startStore; tests derive expected instants from it.
  std::int64_t historyStart = 0;
};

// Prometheus scraping two exporters of ours, with a history loaded first; started once for the
// whole program.
base::Result<void> startStore(Store& st) {
  // Time texts are written in the process's zone; fix it so the expected texts are known.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Built once and copied into the handler, so every scrape serves the same text.
  const std::string body = mainExposition();
  st.mainExporter = std::make_unique<FakeHttp>([body](const FakeHttp::Request&) {
    return FakeHttp::Reply{.body = body, .contentType = "text/plain; version=0.0.4"};
  });
  st.edgeExporter = std::make_unique<FakeHttp>([](const FakeHttp::Request&) {
    // The OpenMetrics content type makes the store parse the body in that format, including its
    // UNIT line.
    return FakeHttp::Reply{
        .body = std::string(kEdgeExposition),
        .contentType = "application/openmetrics-text; version=1.0.0; charset=utf-8"};
  });
  // The current time floored to a whole minute, as minutes times 60 in seconds: 12:34:56 becomes
  // 12:34:00, so history points fall on whole minutes.
  const std::int64_t now =
      std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now())
          .time_since_epoch()
          .count() *
      60;
  // Three hours, 10800 seconds, before that minute.
  st.historyStart = now - 3 * 3600;
  // routePrefix serves the whole API under "/prom", so the tools must join their paths onto a base
  // address that has a path.
  auto started = testutil::Prometheus::Start({
      .targets = {{"tapwire", "127.0.0.1:" + std::to_string(st.mainExporter->port())},
                  {"tapwire-edge", "127.0.0.1:" + std::to_string(st.edgeExporter->port())}},
      .history = history(st.historyStart),
      .routePrefix = "/prom",
  });
  if (!started) return std::unexpected(started.error());
  st.prometheus = std::move(*started);
  // One scrape of each exporter makes every fixture series queryable.
  const int want = kCallSeries + kRegistrations + 1;
  return st.prometheus->waitForValue(
      "count(voip_calls_total) + count(voip_registrations_active) + "
      "count(voip_call_duration_seconds)",
      std::to_string(want), std::chrono::seconds(20));
}

// The one Store of the program, reached by every test as store->.
testutil::SharedStores<Store> store(startStore);

class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A store that failed to start fails each test here rather than at its first call.
    ASSERT_TRUE(store.ready());
    // The trailing "/" of the base address is dropped before the API paths are joined on.
    tools = std::make_unique<MetricTools>(store->prometheus->url() + "/");
    // whole uses the same store with answerBudget 0, so the paging tests see full 500-sample
    // pages.
    ToolLimits unbounded;
    unbounded.answerBudget = 0;
    whole = std::make_unique<MetricTools>(store->prometheus->url(), unbounded);
  }

  // The structured answer of a call, by default with the answer budget of production.
  json ok(std::string_view tool, json args = json::object(), MetricTools* via = nullptr) {
    // via picks the tool set; without it the budgeted one is used.
    const ToolAnswer got = (via ? via : tools.get())->call(tool, std::move(args));
    // The text is printed on failure so a refused call shows why.
    EXPECT_FALSE(got.isError) << got.text;
    EXPECT_EQ(got.rpcError, "");
    return got.structured;
  }

  // A refusal carries its reason in the text and no structured answer; the text is returned for
  // matching.
  std::string fails(std::string_view tool, json args) {
    const ToolAnswer got = tools->call(tool, std::move(args));
    EXPECT_TRUE(got.isError) << got.text;
    EXPECT_TRUE(got.structured.is_null());
    return got.text;
  }

  std::unique_ptr<MetricTools> tools;
  std::unique_ptr<MetricTools> whole;  // without the answer budget, for paging whole pages
};

TEST_F(PrometheusTest, QueryMetricsReturnsFullLabelSets) {
  // The job matcher leaves out the edge exporter's tapwire_info, so three series remain.
  const json got = ok("query_metrics", {{"query", R"(tapwire_info{job="tapwire"})"}});
  ASSERT_EQ(got["total"], 3);
  EXPECT_FALSE(got.contains("truncated"));
  const std::string instance = "127.0.0.1:" + std::to_string(store->mainExporter->port());
  const json sample = bySensor(got["samples"], "10.0.0.3");
  EXPECT_EQ(sample["labels"], (json{{"__name__", "tapwire_info"},
                                    {"bpf_filter", R"(host "pbx\1")"},
                                    {"instance", instance},
                                    {"interface", "eth2"},
                                    {"job", "tapwire"},
                                    {"operation_id", "op0"},
                                    {"sensor_id", "s3"},
                                    {"sensor_ip", "10.0.0.3"},
                                    {"service_name", "tapwire-sip"},
                                    {"version", "1.8.2"}}));
  EXPECT_EQ(sample["value"], "1");
  // Scraped moments ago, written in whole seconds in the process's zone (UTC here).
  EXPECT_THAT(sample["timestamp"].get<std::string>(),
              ::testing::MatchesRegex(R"(20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]{8}Z)"));

  // An expression result carries no metric name; its labels are what is left.
  const json summed = ok("query_metrics", {{"query", "sum by (job) (tapwire_info)"}});
  // sum by (job) gives 3 for tapwire's three sensors and 1 for tapwire-edge.
  std::map<std::string, std::string> perJob;
  for (const json& s : summed["samples"]) {
    ASSERT_EQ(s["labels"].size(), 1u) << s;
    perJob[s["labels"]["job"].get<std::string>()] = s["value"].get<std::string>();
  }
  EXPECT_EQ(perJob, (std::map<std::string, std::string>{{"tapwire", "3"}, {"tapwire-edge", "1"}}));
}

TEST_F(PrometheusTest, QueryMetricsWritesTheStoreNumbersAsPlainDecimals) {
  const std::string one = R"({sensor_ip="10.0.0.1"})";
  // Numbers come back in plain decimal; negation keeps -0, and dividing by zero gives +Inf or
  // -Inf.
  const std::pair<std::string, std::string> cases[] = {
      {"tapwire_fraud_rcc_threshold" + one, "0"},
      {"tapwire_fraud_hfr_pct" + one, "0.25"},
      {"tapwire_fraud_scd_window_s" + one, "1000000000000000000000"},  // sent as 1e+21
      {"tapwire_fraud_scd_min_duration_s" + one, "0.0000001"},         // sent as 1e-07
      {"tapwire_fraud_auth_flood_threshold" + one, "NaN"},
      {"-tapwire_fraud_hfr_pct" + one, "-0.25"},
      {"tapwire_fraud_hfr_pct" + one + " / 0", "+Inf"},
      {"-tapwire_fraud_hfr_pct" + one + " / 0", "-Inf"},
      {"-tapwire_fraud_rcc_threshold" + one, "-0"},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    const json got = ok("query_metrics", {{"query", query}});
    ASSERT_EQ(got["samples"].size(), 1u);
    EXPECT_EQ(got["samples"][0]["value"], want);
  }
}

TEST_F(PrometheusTest, QueryMetricsAtAnInstantOfTheHistory) {
  // Point i = 10: sensor 0 is worth 10 / 4 = 2.5 and sensor 1 NaN. The same instant is given as
  // UTC text, as Unix seconds and with a fraction; the fraction is not shown in the whole-second
  // timestamp.
  const std::int64_t at = store->historyStart + 10 * 60;
  for (const std::string& time : {utcText(at), std::to_string(at), std::to_string(at) + ".9"}) {
    SCOPED_TRACE(time);
    const json got = ok("query_metrics", {{"query", "voip_calls_active"}, {"time", time}});
    ASSERT_EQ(got["total"], 2);
    const json first = bySensor(got["samples"], kSensors[0]);
    EXPECT_EQ(first["value"], "2.5");
    EXPECT_EQ(first["timestamp"], utcText(at));
    EXPECT_EQ(first["labels"]["__name__"], "voip_calls_active");
    EXPECT_EQ(bySensor(got["samples"], kSensors[1])["value"], "NaN");
  }
}

// The budgeted page keeps fewer than 500 samples and names the offset to go on from.
TEST_F(PrometheusTest, QueryMetricsPagesHundredsOfSeries) {
  // With the budget the first page is cut at whole samples and says where to go on.
  const json cut = ok("query_metrics", {{"query", "voip_calls_total"}});
  const std::size_t kept = cut["samples"].size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 500u);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_THAT(cut["note"].get<std::string>(),
              ::testing::HasSubstr("go on with offset=" + std::to_string(kept)));

  const json first = ok("query_metrics", {{"query", "voip_calls_total"}}, whole.get());
  EXPECT_EQ(first["samples"].size(), 500u);
  EXPECT_EQ(first["total"], kCallSeries);
  EXPECT_EQ(first["truncated"], true);
  // Offset 600 of 700 leaves 100, the last page, which is not truncated.
  const json last = ok("query_metrics", {{"query", "voip_calls_total"}, {"offset", 600}});
  EXPECT_EQ(last["samples"].size(), 100u);
  EXPECT_EQ(last["total"], kCallSeries);
  EXPECT_FALSE(last.contains("truncated"));
  // An offset equal to the total gives an empty list without truncation.
  const json past = ok("query_metrics", {{"query", "voip_calls_total"}, {"offset", 700}});
  EXPECT_EQ(past["samples"], json::array());
  EXPECT_FALSE(past.contains("truncated"));
}

TEST_F(PrometheusTest, ScalarResultsAreOneSampleWithoutLabels) {
  // count(tapwire_info) is 3 + 1 = 4, so the scalar is a number and not NaN.
  const json got = ok("query_metrics", {{"query", "scalar(count(tapwire_info))"}});
  ASSERT_EQ(got["samples"].size(), 1u) << got.dump();
  EXPECT_EQ(got["samples"][0]["labels"], json::object());
  EXPECT_NE(got["samples"][0]["value"], "NaN");
  EXPECT_EQ(got["total"], 1);
}

// The look-ups behind a hint, against the real store's label endpoints.
TEST_F(PrometheusTest, EmptyAnswersSayWhy) {
  struct Case {
    std::string query;
    std::string want;  // "": no hint
  };
  // The cases in order: a label the metric lacks; a value no series has, with the three values it
  // does have; a value differing only in case; a name with no series but near names; a misspelled
  // name inside rate(); and a filter that drops every sample although the series exists, which
  // needs no hint.
  const Case cases[] = {
      {R"(voip_calls_total{sensor="10.0.0.1"})",
       "voip_calls_total has no label sensor; its labels: callee_domain, caller_domain, "
       "instance, job, operation_id, sensor_id, sensor_ip"},
      {R"(sum(voip_calls_total{sensor_ip="10.0.0.9"}))",
       R"(no voip_calls_total series has sensor_ip="10.0.0.9"; its 3 values include )"
       R"("10.0.0.1", "10.0.0.2", "10.0.0.3")"},
      {R"(voip_calls_total{operation_id="OP1"})",
       R"(no voip_calls_total series has operation_id="OP1"; near: operation_id="op1")"},
      {"voip_calls",
       "no metric voip_calls in the store in this time range; near: voip_calls_active, "
       "voip_calls_total"},
      {"rate(voip_cals_total[5m])",
       "no metric voip_cals_total in the store in this time range; near: voip_calls_total"},
      {R"(voip_call_duration_seconds{sensor_ip="10.0.1.1"} > 100)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Every case gives zero samples; only the hint differs.
    const json got = ok("query_metrics", {{"query", c.query}});
    EXPECT_EQ(got["total"], 0);
    EXPECT_EQ(got.value("hint", ""), c.want);
  }
}

TEST_F(PrometheusTest, QueryMetricsRefusalsOfTheStore) {
  // The range-vector text is the tool's own; the others pass on the store's refusal, where "rate("
  // fails at column 6, the end of the input.
  const std::pair<std::string, ::testing::Matcher<std::string>> cases[] = {
      {"tapwire_info[1m]",
       ::testing::Eq("promclient query: the expression gives a range vector: use "
                     "query_metrics_range, or wrap it in a function such as rate(…[5m])")},
      {R"("text")", ::testing::Eq(R"(promclient query: unexpected value type "string")")},
      {"rate(", StartsWith(R"(promclient query: bad_data: invalid parameter "query": 1:6: )")},
      {"", StartsWith(R"(promclient query: bad_data: invalid parameter "query": )")},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    EXPECT_THAT(fails("query_metrics", {{"query", query}}), want);
  }
}

TEST_F(PrometheusTest, QueryMetricsRangeReadsTheHistory) {
  // Start at point i = 10 with a 5-minute step over 20 minutes gives points 10, 15, 20, 25 and 30:
  // i / 4 on sensor 0, i on sensor 1 with NaN at 10.
  const std::int64_t start = store->historyStart + 10 * 60;
  const json got = ok("query_metrics_range", {{"query", "voip_calls_active"},
                                              {"start", utcText(start)},
                                              {"end", std::to_string(start + 20 * 60)},
                                              {"step", "5m"}});
  ASSERT_EQ(got["total"], 2);
  const json& series = got["series"];
  ASSERT_EQ(series.size(), 2u);
  const std::vector<std::string> want[] = {{"2.5", "3.75", "5", "6.25", "7.5"},
                                           {"NaN", "15", "20", "25", "30"}};
  for (std::size_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const json one = bySensor(series, kSensors[s]);
    EXPECT_EQ(one["labels"]["__name__"], "voip_calls_active");
    const json& values = one["values"];
    ASSERT_EQ(values.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(values[i],
                (json{{"labels", json::object()},
                      {"value", want[s][i]},
                      {"timestamp", utcText(start + static_cast<std::int64_t>(i) * 300)}}));
    }
  }
  // The whole history at the default step, paged one series at a time.
  const std::int64_t lastPoint = store->historyStart + (kHistoryPoints - 1) * 60;
  // limit 1 with offset 1 returns the second of the two series, with one value per history minute.
  const json page = ok("query_metrics_range", {{"query", "voip_calls_active"},
                                               {"start", std::to_string(store->historyStart)},
                                               {"end", utcText(lastPoint)},
                                               {"limit", 1},
                                               {"offset", 1}});
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["series"].size(), 1u);
  const json& points = page["series"][0]["values"];
  ASSERT_EQ(points.size(), static_cast<std::size_t>(kHistoryPoints));
  EXPECT_EQ(points.back()["timestamp"], utcText(lastPoint));
  EXPECT_FALSE(page.contains("truncated"));
}

TEST_F(PrometheusTest, QueryMetricsRangeRefusalsOfTheStore) {
  const std::string prefix = "promclient query_range: bad_data: ";
  // Each case adds to a plain query of "up": an end before the default start, a zero step, a week
  // at one-second steps past 11,000 points, and a range-vector expression.
  const std::pair<json, std::string> cases[] = {
      {{{"end", "-2h"}},
       prefix + R"(invalid parameter "end": end timestamp must not be before start time)"},
      {{{"step", "0"}},
       prefix + R"(invalid parameter "step": zero or negative query resolution step widths are )"
                "not accepted. Try a positive integer"},
      {{{"start", "-7d"}, {"step", "1s"}},
       prefix + "exceeded maximum resolution of 11,000 points per timeseries. Try decreasing "
                "the query resolution (?step=XX)"},
      {{{"query", "tapwire_info[5m]"}},
       prefix + R"(invalid expression type "range vector" for range )"
                "query, must be Scalar or instant Vector"},
  };
  for (const auto& [extra, want] : cases) {
    SCOPED_TRACE(extra.dump());
    json args = {{"query", "up"}};
    args.update(extra);
    EXPECT_EQ(fails("query_metrics_range", args), want);
  }
}

TEST_F(PrometheusTest, ListMetricNamesGroupsByPrefix) {
  const json got = ok("list_metric_names");
  const json& names = got["names"];
  // Both exporters' metrics and the store's own up are listed.
  for (const char* name : {"tapwire_info", "tapwire_fraud_hfr_pct", "voip_calls_total",
                           "voip_calls_active", "_tapwire_debug_build", "up"})
    EXPECT_THAT(names, Contains(name));
  const json& byPrefix = got["by_prefix"];
  EXPECT_EQ(byPrefix["_tapwire_debug_build"], json::array({"_tapwire_debug_build"}));
  EXPECT_THAT(byPrefix["tapwire"], Contains("tapwire_fraud_rcc_threshold"));
  EXPECT_THAT(byPrefix["voip"], Contains("voip_registrations_active"));
  EXPECT_EQ(byPrefix["up"], json::array({"up"}));
  // Counting the groups' members against names checks that every name lands in exactly one group.
  std::size_t grouped = 0;
  for (const auto& [prefix, group] : byPrefix.items()) grouped += group.size();
  EXPECT_EQ(grouped, names.size());  // every name in exactly one group

  // The match restricts names to the edge exporter's series.
  const json edge = ok("list_metric_names", {{"match", R"({job="tapwire-edge"})"}});
  EXPECT_THAT(edge["names"], Contains("voip_call_duration_seconds"));
  EXPECT_THAT(edge["names"], ::testing::Not(Contains("voip_calls_total")));
  // "{" is not a valid selector, so the store refuses it.
  EXPECT_THAT(fails("list_metric_names", {{"match", "{"}}),
              StartsWith("promclient label_values: bad_data: 1:2: parse error: "));
}

TEST_F(PrometheusTest, ListLabelValuesPagesALabelWithThousandsOfValues) {
  const json first = ok("list_label_values", {{"label_name", "aor"}});
  // The first 1000 of 1500 values, in sorted order thanks to pad.
  ASSERT_EQ(first["values"].size(), 1000u);
  EXPECT_EQ(first["values"][0], "sip:u0000@example.com");
  EXPECT_EQ(first["total"], kRegistrations);
  EXPECT_EQ(first["truncated"], true);
  const json rest = ok("list_label_values", {{"label_name", "aor"}, {"offset", 1000}});
  ASSERT_EQ(rest["values"].size(), 500u);
  EXPECT_EQ(rest["values"][0], "sip:u1000@example.com");
  EXPECT_FALSE(rest.contains("truncated"));

  // The regex u000. matches u0000 to u0009, so ten values.
  const json scoped =
      ok("list_label_values", {{"label_name", "aor"},
                               {"match", R"(voip_registrations_active{aor=~".*u000.@.*"})"},
                               {"start", "-1h"},
                               {"end", "now"}});
  EXPECT_EQ(scoped["total"], 10);
  const json sensors = ok("list_label_values", {{"label_name", "sensor_ip"}});
  // The three main sensors and the edge sensor, sorted.
  EXPECT_EQ(sensors["values"], json::parse(R"(["10.0.0.1","10.0.0.2","10.0.0.3","10.0.1.1"])"));

  // A label name starting with a digit is refused by the store.
  EXPECT_EQ(fails("list_label_values", {{"label_name", "1bad"}}),
            R"(promclient label_values: bad_data: invalid label name: "1bad")");
  EXPECT_THAT(fails("list_label_values", {{"label_name", ""}}),
              StartsWith("promclient label_values: "));
}

TEST_F(PrometheusTest, FindSeriesReturnsCompleteLabelSets) {
  // The matcher uses single quotes, which the store accepts as well.
  const json one = ok("find_series", {{"match", R"(tapwire_info{sensor_ip='10.0.0.1'})"}});
  ASSERT_EQ(one["total"], 1);
  EXPECT_EQ(one["series"][0],
            (json{{"__name__", "tapwire_info"},
                  {"bpf_filter", "udp port 5060 or (udp and portrange 10000-20000)"},
                  {"instance", "127.0.0.1:" + std::to_string(store->mainExporter->port())},
                  {"interface", "eth0"},
                  {"job", "tapwire"},
                  {"operation_id", "op0"},
                  {"sensor_id", "s1"},
                  {"sensor_ip", "10.0.0.1"},
                  {"service_name", "tapwire-sip"},
                  {"version", "1.8.0"}}));

  // Without the budget a page holds 500 of the 700 series.
  const json page =
      ok("find_series", {{"match", "voip_calls_total"}, {"start", "-1h"}}, whole.get());
  EXPECT_EQ(page["series"].size(), 500u);
  EXPECT_EQ(page["total"], kCallSeries);
  EXPECT_EQ(page["truncated"], true);
  // An offset past the total still reports the total.
  const json past = ok("find_series", {{"match", "voip_calls_total"}, {"offset", 5000}});
  EXPECT_EQ(past["series"], json::array());
  EXPECT_EQ(past["total"], kCallSeries);
  EXPECT_FALSE(past.contains("truncated"));

  // A one-minute window inside the history finds both sensors' series.
  const json history = ok("find_series", {{"match", "voip_calls_active"},
                                          {"start", std::to_string(store->historyStart)},
                                          {"end", std::to_string(store->historyStart + 60)}});
  EXPECT_EQ(history["total"], 2);

  EXPECT_EQ(fails("find_series", {{"match", ""}}),
            R"(promclient series: bad_data: invalid parameter "match[]": 1:1: parse error: )"
            "unexpected end of input");
}

TEST_F(PrometheusTest, GetMetricMetadataFromTheScrapes) {
  // Builds one expected metadata row; unit is "" where the exporter sends none.
  const auto row = [](std::string metric, std::string type, std::string help, std::string unit) {
    return json{{"metric", metric}, {"type", type}, {"help", help}, {"unit", unit}};
  };
  EXPECT_EQ(ok("get_metric_metadata", {{"metric", "voip_calls_total"}})["metrics"],
            json::array({row("voip_calls_total", "counter", "Total completed calls", "")}));
  EXPECT_EQ(ok("get_metric_metadata", {{"metric", "voip_call_duration_seconds"}})["metrics"],
            json::array({row("voip_call_duration_seconds", "gauge", "Call duration in seconds.",
                             "seconds")}));
  EXPECT_THAT(ok("get_metric_metadata", {{"metric", "tapwire_info"}})["metrics"],
              UnorderedElementsAre(row("tapwire_info", "gauge",
                                       "Sensor identity and configuration (value always 1).", ""),
                                   row("tapwire_info", "gauge", "Edge sensor identity.", "")));
  // The raw text is checked: no metadata is not an error, and it carries a hint with metrics null.
  const ToolAnswer none = tools->call("get_metric_metadata", {{"metric", "no_such_metric"}});
  EXPECT_FALSE(none.isError);
  EXPECT_EQ(none.text,
            R"({"hint":"the store has no metadata for no_such_metric (it keeps metadata only )"
            R"(for metrics it scrapes, under their base names); list_metric_names lists the )"
            R"(names","metrics":null})");

  // Without a metric every scraped metric's metadata is listed.
  const json all = ok("get_metric_metadata")["metrics"];
  EXPECT_THAT(all, Contains(row("_tapwire_debug_build", "gauge", "Present on debug builds.", "")));
  EXPECT_THAT(all, Contains(row("voip_calls_total", "counter", "Total completed calls", "")));
}

TEST_F(PrometheusTest, ConcurrentCallsShareOneClient) {
  std::vector<std::thread> threads;
  // One counter per thread, so threads never write the same element.
  std::vector<int> failures(4, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        // Even threads query and odd threads list series, two calls each, all through the one
        // tools object; each answer must report all 700 series.
        const ToolAnswer got = t % 2 == 0
                                   ? tools->call("query_metrics", {{"query", "voip_calls_total"}})
                                   : tools->call("find_series", {{"match", "voip_calls_total"}});
        if (got.isError || got.structured["total"] != kCallSeries) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tapwire::tools
