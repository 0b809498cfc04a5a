// Per-call cost of the time and number texts that large trace and metric results write once per
// item, and of resolving a time expression.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include "internal/mcp/tools/timeexpr.hpp"
#include "lib/base/numfmt.hpp"

namespace tapwire::tools {
namespace {

using namespace std::chrono_literals;

// A fixed instant with a nanosecond fraction, so the texts have sub-second digits to write.
const Instant kSample = Instant(1'714'566'896s) + 123'456'789ns;

// Each capture times one input form, including one that parseTime refuses, so the error path is
// timed too.
void BM_ParseTime(benchmark::State& state, const char* text) {
  for (auto _ : state) benchmark::DoNotOptimize(parseTime(text, std::nullopt));
}
BENCHMARK_CAPTURE(BM_ParseTime, rfc3339, "2025-03-01T12:00:00Z");
BENCHMARK_CAPTURE(BM_ParseTime, rfc3339_nano, "2025-03-01T12:00:00.123456789+02:00");
BENCHMARK_CAPTURE(BM_ParseTime, relative, "now-1h30m");
BENCHMARK_CAPTURE(BM_ParseTime, days, "-7d");
BENCHMARK_CAPTURE(BM_ParseTime, unix_seconds, "1700000000.5");
BENCHMARK_CAPTURE(BM_ParseTime, refused, "yesterday");

// Sets the process time zone before timing and unsets it afterwards. Adding i % 86,400 seconds
// makes each call format a different instant within one day; iteration 86,401 wraps to kSample
// plus one second.
void BM_TimeText(benchmark::State& state, const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
  std::string out;
  std::int64_t i = 0;
  for (auto _ : state) {
    out.clear();
    appendTimeText(out, kSample + std::chrono::seconds(i++ % 86'400));
    benchmark::DoNotOptimize(out.data());
  }
  unsetenv("TZ");
  tzset();
}
BENCHMARK_CAPTURE(BM_TimeText, utc, "UTC0");
BENCHMARK_CAPTURE(BM_TimeText, berlin, "Europe/Berlin");

// Two callers at once: the C library guards its zone state with one lock.
void BM_TimeTextShared(benchmark::State& state) {
  // Leaves TZ unchanged, so the one and two thread runs share the formatter under the process's
  // default zone.
  std::string out;
  std::int64_t i = 0;
  for (auto _ : state) {
    out.clear();
    appendTimeText(out, kSample + std::chrono::seconds(i++ % 86'400));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TimeTextShared)->Threads(1)->Threads(2);

// timeText returns a new string each call instead of appending to a reused one, so allocating the
// string is part of its cost.
void BM_TimeTextNew(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(timeText(kSample));
}
BENCHMARK(BM_TimeTextNew);

void BM_DurationText(benchmark::State& state) {
  // 1h + 2min + 3004ms is 3,723,004 ms, a duration with hours, minutes, seconds and a millisecond
  // remainder to write.
  for (auto _ : state) benchmark::DoNotOptimize(durationText(1h + 2min + 3004ms));
}
BENCHMARK(BM_DurationText);

void BM_FormatFloat(benchmark::State& state, double v) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::appendFloat(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
// The values cover a short fraction, a large whole-number counter, a value whose shortest exact
// form needs 17 significant digits, and 1e21.
BENCHMARK_CAPTURE(BM_FormatFloat, quarter, 0.25);
BENCHMARK_CAPTURE(BM_FormatFloat, counter, 123456789.0);
BENCHMARK_CAPTURE(BM_FormatFloat, ratio, 0.30000000000000004);
BENCHMARK_CAPTURE(BM_FormatFloat, huge, 1e21);

void BM_UnixSecondsText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::unixSecondsText(kSample));
}
BENCHMARK(BM_UnixSecondsText);

}  // namespace
}  // namespace tapwire::tools

BENCHMARK_MAIN();
