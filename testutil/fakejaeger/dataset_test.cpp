/*
 * Checks that exactly kBusyTraces traces, all and only the busy.N ones, start inside the busy
 * window, and that two datasets made from the same instant give the same JSON.
 */
#include "testutil/fakejaeger/dataset.hpp"

#include <chrono>
#include <cstddef>

#include <gtest/gtest.h>

namespace fakejaeger {
namespace {

const Instant kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

TEST(VoipDatasetTest, BusyWindowHoldsOnlyTheBusyTraces) {
  const Dataset d = voipDataset(kNow);
  const Micros lo = micros(busyStart(kNow));
  const Micros hi = micros(busyEnd(kNow));
  std::size_t inside = 0;
  for (const Trace& t : d.traces) {
    const bool busy = t.label.starts_with("busy.");
    // Counted apart from the per-trace check so that too few busy traces also fails.
    if (t.start() >= lo && t.start() <= hi) ++inside;
    EXPECT_EQ(busy, t.start() >= lo && t.start() <= hi) << t.label;
  }
  EXPECT_EQ(inside, static_cast<std::size_t>(kBusyTraces));
  // The same instant gives the same data.
  EXPECT_EQ(traceJSON(voipDataset(kNow).byLabel("call.answered"), d),
            traceJSON(d.byLabel("call.answered"), d));
}

}  // namespace
}  // namespace fakejaeger
