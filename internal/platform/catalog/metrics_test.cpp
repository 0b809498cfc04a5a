/*
 * Pins the catalog tables: row counts, first and last rows, the three common labels in front of
 * every metric, unique names, known kinds, label and attribute order, and that non-ASCII bytes in
 * descriptions survive. The tests read only the public spans, so they need no setup.
 */
#include "internal/platform/catalog/metrics.hpp"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tapwire::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(CatalogTest, MetricTableHoldsEveryExportedMetricInOrder) {
  ASSERT_EQ(Metrics.size(), 51u);
  EXPECT_EQ(Metrics.front().Name, "voip.calls.total");
  EXPECT_EQ(Metrics.back().Name, "tapwire.overload.state");

  std::set<std::string_view> names;
  for (const Metric& m : Metrics) {
    SCOPED_TRACE(std::string(m.Name));
    // set::insert returns false in .second for a name already present, which flags a row listed
    // twice.
    EXPECT_TRUE(names.insert(m.Name).second) << "listed twice";
    EXPECT_THAT((std::set<std::string_view>{"counter", "gauge", "histogram"}),
                ::testing::Contains(m.Kind));
    // ASSERT rather than EXPECT because the next line reads the first three labels, which needs at
    // least three.
    ASSERT_GE(m.Labels.size(), 3u);
    EXPECT_THAT(std::vector(m.Labels.begin(), m.Labels.begin() + 3),
                ElementsAre("sensor_ip", "sensor_id", "operation_id"));
    EXPECT_FALSE(m.Description.empty());
  }
}

TEST(CatalogTest, LabelsKeepTheirOwnOrderAfterTheCommonThree) {
  for (const Metric& m : Metrics) {
    if (m.Name != "voip.call.loss_pct") continue;
    EXPECT_THAT(m.Labels, ElementsAre("sensor_ip", "sensor_id", "operation_id", "voip.call.state",
                                      "voip.codec", "caller_domain", "callee_domain", "rtp.side"));
    // Returning once the row is found leaves the FAIL below for the case where no row has that
    // name.
    return;
  }
  FAIL() << "voip.call.loss_pct is missing";
}

TEST(CatalogTest, SpanOperationTableHoldsEveryOperationWithItsAttributes) {
  ASSERT_EQ(SpanOps.size(), 8u);
  EXPECT_EQ(SpanOps.front().Operation, "voip.call");
  EXPECT_EQ(SpanOps.back().Operation, "voip.fraud.alert");
  std::vector<std::size_t> counts;
  int sensorIP = 0;
  for (const SpanOp& op : SpanOps) {
    counts.push_back(op.KeyAttrs.size());
    // The bool adds as 0 or 1, so this counts rows keyed sensor.ip across all operations.
    for (const SpanAttr& a : op.KeyAttrs) sensorIP += a.Key == "sensor.ip";
  }
  EXPECT_THAT(counts, ElementsAreArray({14u, 5u, 5u, 10u, 8u, 2u, 6u, 5u}));
  EXPECT_EQ(sensorIP, 4) << "a key shared by operations is a row under each";
}

// The descriptions are shown to the assistant as they are: a lost byte of a multi-byte
// character would make the resource text invalid UTF-8.
TEST(CatalogTest, DescriptionsKeepNonAsciiCharacters) {
  auto metric = [](std::string_view name) {
    for (const Metric& m : Metrics)
      if (m.Name == name) return m.Description;
    return std::string_view();
  };
  EXPECT_EQ(metric("voip.call.mos"), "Mean Opinion Score (1.0\u20134.5)");
  EXPECT_THAT(std::string(metric("tapwire.pipeline.watermark_pause_total")),
              ::testing::AllOf(::testing::HasSubstr("capture\u2192detect channel"),
                               ::testing::HasSubstr("watermark \u2014 backpressure")));
  // Reads by position: operation 3 is voip.rtp.stream and its attribute 3 is rtp.mos_avg.
  EXPECT_EQ(SpanOps[3].KeyAttrs[3].Description, "Mean Opinion Score (1.0\u20134.5)");
}

}  // namespace
}  // namespace tapwire::catalog
