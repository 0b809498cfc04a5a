// voip_kpis against a real Prometheus holding two and a half hours of call metrics that grow at
// fixed rates, one sample a minute, so that every figure over a window aligned with the samples
// is known exactly: the store's own reading of the query templates, quoting included.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
using ::testing::StartsWith;
using tools::metrictest::MetricTools;
using tools::metrictest::ToolAnswer;

constexpr int kMinutes = 150;                    // samples, one a minute
constexpr const char* kHostile = "we\"ird\\op";  // a tenant whose id needs quoting

// One sensor's series and the rate, per minute, at which each of its counters grows.
struct sensor {
  std::string ip, id, tenant, callee, service;
  int total, answered, failed, oneWay;  // 0: the series does not exist at all
  bool media;                           // MOS and duration histograms
};

const sensor kSensors[] = {
    {"10.0.0.1", "1", "acme", "trunk-a.example", "tapwire-sip", 10, 6, 2, 1, true},
    // Everything fails: no answered or one-way series ever appears.
    {"10.0.0.2", "2", "acme", "trunk-b.example", "tapwire-rtp", 20, 0, 20, 0, false},
    {"10.0.0.3", "3", kHostile, "trunk-b.example", "tapwire-sip", 4, 4, 0, 0, false},
};

std::string escaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string labelsOf(const sensor& s, const std::string& extra = "") {
  return "sensor_ip=\"" + s.ip + "\",sensor_id=\"" + s.id + "\",operation_id=\"" +
         escaped(s.tenant) + "\",caller_domain=\"pbx.example\",callee_domain=\"" + s.callee + "\"" +
         extra;
}

// OpenMetrics text without TYPE lines (names stay as written), series by series.
std::string history(std::int64_t from) {
  std::string out;
  auto series = [&](const std::string& name, const std::string& labels, double perMinute) {
    for (int i = 0; i < kMinutes; ++i)
      out += name + "{" + labels + "} " + std::to_string(perMinute * i) + " " +
             std::to_string(from + 60 * i) + "\n";
  };
  for (const sensor& s : kSensors) {
    for (int i = 0; i < kMinutes; ++i)
      out += "tapwire_info{sensor_ip=\"" + s.ip + "\",sensor_id=\"" + s.id + "\",operation_id=\"" +
             escaped(s.tenant) + "\",service_name=\"" + s.service + "\"} 1 " +
             std::to_string(from + 60 * i) + "\n";
  }
  for (const sensor& s : kSensors) series("voip_calls_total", labelsOf(s), s.total);
  for (const sensor& s : kSensors)
    if (s.answered) series("voip_calls_answered", labelsOf(s), s.answered);
  for (const sensor& s : kSensors)
    if (s.failed) series("voip_calls_failed", labelsOf(s), s.failed);
  for (const sensor& s : kSensors)
    if (s.oneWay) series("voip_calls_one_way_audio", labelsOf(s), s.oneWay);
  for (const sensor& s : kSensors) {
    if (!s.media) continue;
    // Completed calls last 180 s on average; failed ones are left out of ACD.
    series("voip_call_duration_s_sum", labelsOf(s, ",voip_call_state=\"completed\""), 900);
    series("voip_call_duration_s_count", labelsOf(s, ",voip_call_state=\"completed\""), 5);
    series("voip_call_duration_s_sum", labelsOf(s, ",voip_call_state=\"failed\""), 2);
    series("voip_call_duration_s_count", labelsOf(s, ",voip_call_state=\"failed\""), 2);
  }
  // Six streams a minute on each side: side a all at MOS 4, side b all at MOS 3.
  const char* const bounds[] = {"1", "2", "2.5", "3", "3.5", "4", "4.5", "+Inf"};
  for (const sensor& s : kSensors) {
    if (!s.media) continue;
    for (const auto& [side, mos] : {std::pair{"a", 4.0}, std::pair{"b", 3.0}}) {
      const std::string own = ",voip_codec=\"PCMA\",rtp_side=\"" + std::string(side) + "\"";
      for (const char* le : bounds) {
        const double bound = std::string(le) == "+Inf" ? 1e9 : std::stod(le);
        series("voip_call_mos_bucket", labelsOf(s, own + ",le=\"" + le + "\""),
               mos <= bound ? 6 : 0);
      }
    }
  }
  for (const sensor& s : kSensors) {
    if (!s.media) continue;
    for (const auto& [side, mos] : {std::pair{"a", 4.0}, std::pair{"b", 3.0}}) {
      const std::string own = ",voip_codec=\"PCMA\",rtp_side=\"" + std::string(side) + "\"";
      series("voip_call_mos_sum", labelsOf(s, own), 6 * mos);
      series("voip_call_mos_count", labelsOf(s, own), 6);
    }
  }
  return out + "# EOF\n";
}

struct Store {
  std::unique_ptr<testutil::Prometheus> prometheus;
  std::int64_t from = 0;
};

// Prometheus holding three hours of call metrics; started once for the whole program.
base::Result<void> startStore(Store& st) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::int64_t now =
      std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now())
          .time_since_epoch()
          .count() *
      60;
  st.from = now - 3 * 3600;  // the last sample lands half an hour before now
  auto started = testutil::Prometheus::Start({.history = history(st.from)});
  if (!started) return std::unexpected(started.error());
  st.prometheus = std::move(*started);
  return st.prometheus->waitForValue("count(last_over_time(voip_calls_total[4h]))", "3",
                                     std::chrono::seconds(20));
}

testutil::SharedStores<Store> store(startStore);

class VoipKpisPrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.ready());
    tools = std::make_unique<MetricTools>(store->prometheus->url());
  }

  // The call over minutes 30 to 90 of the history, with more arguments.
  json kpis(json args) {
    args["start"] = std::to_string(store->from + 30 * 60);
    args["end"] = std::to_string(store->from + 90 * 60);
    const ToolAnswer got = tools->call("voip_kpis", std::move(args));
    EXPECT_FALSE(got.isError) << got.text;
    return got.structured;
  }

  std::unique_ptr<MetricTools> tools;
};

TEST_F(VoipKpisPrometheusTest, FiguresPerTenant) {
  const json got = kpis(json::object());
  // acme: 60 minutes of sensors 1 and 2. NER counts every 4xx-6xx answer as a failure.
  EXPECT_EQ(got["rows"], json::parse(R"([
    {"labels": {"operation_id": "acme"}, "calls": 1800, "asr": 0.2, "ner": 0.2667,
     "acd_s": 180, "mos_avg": 3.5, "mos_p5": 2.55, "one_way_share": 0.0333},
    {"labels": {"operation_id": "we\"ird\\op"}, "calls": 240, "asr": 1, "ner": 1,
     "one_way_share": 0}
  ])"))
      << got.dump(1);
  EXPECT_EQ(got["queries"].size(), 7u);
}

TEST_F(VoipKpisPrometheusTest, GroupingsAndFilters) {
  struct Case {
    json args;
    std::string want;  // the rows
  };
  const Case cases[] = {
      {{{"group_by", json::array()}},
       R"([{"labels": {}, "calls": 2040, "asr": 0.2941, "ner": 0.3529, "acd_s": 180,
            "mos_avg": 3.5, "mos_p5": 2.55, "one_way_share": 0.0294}])"},
      {{{"group_by", {"callee_domain"}}},
       R"([{"labels": {"callee_domain": "trunk-b.example"}, "calls": 1440, "asr": 0.1667,
            "ner": 0.1667, "one_way_share": 0},
           {"labels": {"callee_domain": "trunk-a.example"}, "calls": 600, "asr": 0.6, "ner": 0.8,
            "acd_s": 180, "mos_avg": 3.5, "mos_p5": 2.55, "one_way_share": 0.1}])"},
      // A trunk that answered nothing shows ASR 0, not no ASR.
      {{{"group_by", {"sensor_ip"}}, {"operation_id", "acme"}},
       R"([{"labels": {"sensor_ip": "10.0.0.2"}, "calls": 1200, "asr": 0, "ner": 0,
            "one_way_share": 0},
           {"labels": {"sensor_ip": "10.0.0.1"}, "calls": 600, "asr": 0.6, "ner": 0.8,
            "acd_s": 180, "mos_avg": 3.5, "mos_p5": 2.55, "one_way_share": 0.1}])"},
      {{{"group_by", {"sensor_ip"}}, {"tapwire", "tapwire-rtp"}},
       R"([{"labels": {"sensor_ip": "10.0.0.2"}, "calls": 1200, "asr": 0, "ner": 0,
            "one_way_share": 0}])"},
      // The quoted tenant id reaches the store as the very value it holds.
      {{{"group_by", {"sensor_ip", "operation_id"}}, {"operation_id", kHostile}},
       R"([{"labels": {"sensor_ip": "10.0.0.3", "operation_id": "we\"ird\\op"}, "calls": 240,
            "asr": 1, "ner": 1, "one_way_share": 0}])"},
      {{{"tapwire", "tapwire-none"}}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json got = kpis(c.args);
    EXPECT_EQ(got["rows"], json::parse(c.want)) << got.dump(1);
  }
}

TEST_F(VoipKpisPrometheusTest, AWindowWithoutDataHasNoRows) {
  const ToolAnswer got = tools->call("voip_kpis", {{"start", std::to_string(store->from - 7200)},
                                                   {"end", std::to_string(store->from - 3600)}});
  ASSERT_FALSE(got.isError) << got.text;
  EXPECT_EQ(got.structured["rows"], json::array());
  EXPECT_THAT(got.structured["note"].get<std::string>(), StartsWith("no call metrics"));
}

}  // namespace
}  // namespace tapwire::tools
