/*
 * Checks that a seeded World gives the same events every time and that its two readers, the metric
 * Recorder and the trace WorldSource, see the same calls. The Recorder tests compare the
 * exposition with the platform catalog and check the OpenMetrics history dump. WorldTest compares
 * MOS histogram deltas with the MOS tags on RTP spans over the lossy route. WorldSourceTest checks
 * newest-first listing, lookup by trace ID, and that calls not yet ended at the source's clock
 * stay hidden. Each test builds its own World from the fixed anchor, so no result depends on the
 * wall clock.
 */
#include "demo/simulator/world.hpp"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/simulator/metrics.hpp"
#include "demo/simulator/traces.hpp"
#include "internal/platform/catalog/metrics.hpp"

namespace simulator {
namespace {

using ::testing::HasSubstr;

// A fixed anchor keeps the tests' world the same from run to run: 2026-01-15 14:00 UTC.
constexpr Micros kAnchor = 1'768'485'600 * kSecond;

// Returns the label names of a label block, joined by commas, without their values. A name starts
// at each '{' or ',' outside a value, and i then jumps to the value's closing quote, so commas
// inside values are never taken as separators. Example: {a="x,y",b="z"} gives "a,b".
std::string labelNames(std::string_view labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] != '{' && labels[i] != ',') continue;
    const std::size_t eq = labels.find('=', i);
    if (!out.empty()) out += ',';
    out += labels.substr(i + 1, eq - i - 1);
    i = labels.find('"', labels.find('"', eq) + 1);  // past the value
  }
  return out;
}

// Records an hour of metrics. For each catalog family it checks the HELP and TYPE header, then
// checks that the family's first series carries the catalog's labels in catalog order, with "le"
// last for histograms.
TEST(RecorderTest, ExpositionCoversTheCatalog) {
  const World world(1, kAnchor);
  Recorder recorder(world, kAnchor - kHour);
  recorder.advanceTo(kAnchor);
  const std::string text = recorder.exposition();
  for (const tapwire::catalog::Metric& m : tapwire::catalog::Metrics) {
    const std::string name = storeName(m.Name);
    SCOPED_TRACE(name);
    const std::string head = "# HELP " + name + " " + std::string(m.Description) + "\n# TYPE " +
                             name + " " + std::string(m.Kind) + "\n";
    const std::size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos);
    // The family's first series carries the catalog's labels, in its order.
    const std::size_t line = at + head.size();
    // The first line after the header; for a histogram it begins with the _bucket series.
    const std::string series = text.substr(line, text.find('\n', line) - line);
    const std::string suffix = m.Kind == "histogram" ? "_bucket{" : "{";
    ASSERT_TRUE(series.starts_with(name + suffix)) << series;
    std::string want;
    for (std::string_view label : m.Labels) want += (want.empty() ? "" : ",") + storeName(label);
    if (m.Kind == "histogram") want += ",le";
    // The slice runs from the end of the family name to the last space, so for a histogram it
    // begins with "_bucket"; labelNames skips that prefix because names start only at '{' or ','.
    EXPECT_EQ(labelNames(series.substr(name.size(), series.rfind(' ') - name.size())), want);
  }
  // Every sensor reports once per service.
  EXPECT_THAT(text, HasSubstr("tapwire_info{sensor_ip=\"10.10.0.12\",sensor_id=\"12\","
                              "operation_id=\"acme\",version=\"2.4.1\",interface=\"eth1\","
                              "bpf_filter=\"udp portrange 10000-20000\","
                              "service_name=\"tapwire-rtp\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("tapwire_fraud_auth_flood_threshold{sensor_ip=\"10.20.0.22\","
                              "sensor_id=\"22\",operation_id=\"globex\"} 20\n"));
}

// Reads caller and state for every call in the 30 slots (five minutes) before the anchor. The same
// seed must give equal lists and a different seed must not. The slot just before historyStart must
// hold no calls.
TEST(WorldTest, TheSeedMakesTheWorld) {
  auto callers = [](std::uint64_t seed) {
    const World world(seed, kAnchor);
    std::vector<std::string> out;
    for (std::int64_t k = kAnchor / kSlot - 30; k < kAnchor / kSlot; ++k)
      for (const Call& c : world.slot(k).calls) out.push_back(c.caller + " " + c.state);
    return out;
  };
  EXPECT_EQ(callers(7), callers(7));
  EXPECT_NE(callers(7), callers(8));
  EXPECT_FALSE(callers(7).empty());
  const World world(7, kAnchor);
  EXPECT_TRUE(world.slot(world.historyStart() / kSlot - 1).calls.empty());
}

struct mosFigures {
  double count = 0;        // streams of side a ended in the window
  double atMostThree = 0;  // of which with MOS of 3 or less
};

// Reads one sensor's side-a MOS histogram at from and at to and returns the differences. The label
// text must match the recorder's series exactly, in this order, because value is looked up by that
// text.
mosFigures mosDelta(const World& world, int sensor, Micros from, Micros to) {
  const Sensor& s = world.sensors()[static_cast<std::size_t>(sensor)];
  const std::string labels = "{sensor_ip=\"" + s.ip + "\",sensor_id=\"" + s.id +
                             "\",operation_id=\"" + s.tenant + "\",voip_codec=\"" + s.codec +
                             "\",caller_domain=\"" + s.pbxDomain + "\",callee_domain=\"" +
                             s.carrierDomain + "\",rtp_side=\"a\"";
  // The recorder starts one longest call before from. Only the difference between the two readings
  // is returned, so whatever it counts before from cancels out.
  Recorder r(world, from - kLongestCall);
  r.advanceTo(from);
  const double count0 = r.value("voip_call_mos_count", labels + "}");
  // The le="3" bucket is cumulative: it counts side-a streams with a MOS of 3 or less.
  const double low0 = r.value("voip_call_mos_bucket", labels + ",le=\"3\"}");
  r.advanceTo(to);
  return {r.value("voip_call_mos_count", labels + "}") - count0,
          r.value("voip_call_mos_bucket", labels + ",le=\"3\"}") - low0};
}

// The lossy route's calls have MOS below 3 in their RTP spans and in the MOS histogram alike,
// and the two count the same calls.
TEST(WorldTest, MetricsAndTracesAgreeOnTheLossyRoute) {
  const World world(1, kAnchor);
  const Window lossy = world.lossyRoute();
  ASSERT_EQ(lossy.from, kAnchor - 2 * kHour);
  // Late enough that every call ending in the window began inside it.
  const Micros from = lossy.from + 40 * kMinute;
  // On the lossy sensor every side-a stream ending in the window falls in the le="3" bucket, while
  // sensor 0 has none there.
  const mosFigures bad = mosDelta(world, World::kLossySensor, from, kAnchor);
  EXPECT_GT(bad.count, 50);
  EXPECT_EQ(bad.atMostThree, bad.count);
  const mosFigures good = mosDelta(world, 0, from, kAnchor);
  EXPECT_GT(good.count, 50);
  EXPECT_EQ(good.atMostThree, 0);

  // The source's clock is fixed at the anchor, so every call ending before it is listed.
  const WorldSource source(world, [] { return kAnchor; });
  const std::string lossyIP = world.sensors()[World::kLossySensor].ip;
  int calls = 0;
  // Traces come newest first, so the walk stops at the first trace that starts more than a longest
  // call before from; no call ending at or after from can start earlier than that.
  source.newestFirst(kAnchor, [&](const tracestore::Trace& t) {
    if (t.start() < from - kLongestCall) return false;
    const tracestore::Span& root = t.spans.front();
    // Registration and keepalive traces are passed over, but the walk goes on.
    if (root.operation != "voip.call") return true;
    std::map<std::string, nlohmann::json> tags;
    for (const tracestore::Tag& tag : root.tags) tags[tag.key] = tag.value;
    const Micros end = root.start + root.duration;
    // Keeps only calls of the lossy sensor that ended in [from, kAnchor), the same window as the
    // histogram delta.
    if (tags["sensor.ip"] != lossyIP || end < from || end >= kAnchor) return true;
    std::set<std::string> sides;
    for (const tracestore::Span& s : t.spans) {
      if (s.operation != "voip.rtp.stream") continue;
      for (const tracestore::Tag& tag : s.tags) {
        if (tag.key == "rtp.side") sides.insert(tag.value.get<std::string>());
        if (tag.key == "rtp.mos_avg") {
          EXPECT_LT(tag.value.get<double>(), 3) << t.traceID;
        }
      }
    }
    // A call with RTP spans must carry both sides, and each such call matches one side-a histogram
    // observation, so the count must equal bad.count.
    if (!sides.empty()) {
      EXPECT_EQ(sides, (std::set<std::string>{"a", "b"})) << t.traceID;
      ++calls;
    }
    return true;
  });
  EXPECT_EQ(calls, bad.count);
}

// Takes the first 200 traces listed at the anchor. It checks newest-first order, that no span ends
// after the clock, that find gives the same answer text, and that all three root operations
// appear.
TEST(WorldSourceTest, FindsWhatItListsAndHidesWhatHasNotEnded) {
  const World world(3, kAnchor);
  const WorldSource source(world, [] { return kAnchor; });
  std::vector<tracestore::Trace> seen;
  Micros last = kAnchor;
  source.newestFirst(kAnchor, [&](const tracestore::Trace& t) {
    EXPECT_LE(t.start(), last);  // newest first
    last = t.start();
    for (const tracestore::Span& s : t.spans) EXPECT_LE(s.start + s.duration, kAnchor);
    seen.push_back(t);
    // Returning false after the 200th trace ends the walk.
    return seen.size() < 200;
  });
  ASSERT_EQ(seen.size(), 200u);
  std::set<std::string> operations;
  for (const tracestore::Trace& t : seen) {
    SCOPED_TRACE(t.traceID);
    operations.insert(t.spans.front().operation);
    auto found = source.find(t.traceID);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(source.answerText(*found), source.answerText(t));
  }
  EXPECT_EQ(operations, (std::set<std::string>{"voip.call", "voip.keepalive", "voip.register"}));
  // Thirty-two 'f' digits make a well-formed ID that this world does not hold.
  EXPECT_FALSE(source.find(std::string(32, 'f')).has_value());

  // A call still running at the source's now is not listed, and not found either.
  const Micros now = kAnchor - 30 * kMinute;
  const WorldSource earlier(world, [now] { return now; });
  // Goes over the six slots (one minute) before the earlier clock. Calls that began there and
  // still run at that clock must be hidden from earlier, yet found by the source whose clock is at
  // the anchor.
  for (std::int64_t k = now / kSlot - 6; k < now / kSlot; ++k) {
    for (const Call& c : world.slot(k).calls) {
      if (c.end() <= now) continue;
      EXPECT_FALSE(earlier.find(callTrace(world, c).traceID).has_value());
      EXPECT_TRUE(source.find(callTrace(world, c).traceID).has_value());
    }
  }
}

// Records from 20 to 10 minutes before the anchor, then writes history at one-minute steps up to
// the anchor. It checks for ten samples per series, each on a whole minute before the anchor and
// strictly increasing per series, and for a closing "# EOF".
TEST(RecorderTest, HistoryIsOpenMetricsBeforeTheAnchor) {
  const World world(1, kAnchor);
  Recorder recorder(world, kAnchor - 20 * kMinute);
  recorder.advanceTo(kAnchor - 10 * kMinute);
  std::ostringstream out;
  const std::size_t samples = recorder.writeHistory(out, kAnchor, kMinute);
  // Ten one-minute steps run from 10 minutes before the anchor to 1 minute before it, one sample
  // per series at each step.
  EXPECT_EQ(samples, recorder.seriesCount() * 10);
  const std::string text = out.str();
  ASSERT_TRUE(text.ends_with("\n# EOF\n"));
  std::istringstream lines(text);
  std::string line;
  std::map<std::string, long> lastTime;
  std::size_t count = 0;
  while (std::getline(lines, line) && line != "# EOF") {
    SCOPED_TRACE(line);
    // A sample line ends in "<value> <seconds>"; sp1 and sp2 are its last two spaces, so
    // everything before sp1 is the series name with its labels.
    const std::size_t sp2 = line.rfind(' '), sp1 = line.rfind(' ', sp2 - 1);
    const long t = std::stol(line.substr(sp2 + 1));
    EXPECT_LT(t * kSecond, kAnchor);
    EXPECT_EQ(t % 60, 0);
    const std::string series = line.substr(0, sp1);
    EXPECT_GT(t, lastTime[series]);
    lastTime[series] = t;
    ++count;
  }
  EXPECT_EQ(count, samples);
  // writeHistory leaves the recorder at the last minute it wrote, one minute before the anchor.
  EXPECT_EQ(recorder.at(), kAnchor - kMinute);
}

}  // namespace
}  // namespace simulator
