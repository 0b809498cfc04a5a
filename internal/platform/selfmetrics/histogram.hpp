#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace tapwire::selfmetrics {

// Upper bounds, in seconds, of the duration buckets: from a cached answer to a store's limit.
inline constexpr std::array<double, 14> kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10, 60};

// A duration histogram that an observation changes with two relaxed atomic adds: no lock, no
// allocation. (The library's own histogram takes a mutex per observation.) A scrape may see
// an observation's bucket before its sum; the next scrape sees both.
class Histogram {
 public:
  void observe(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    const double seconds = static_cast<double>(ns) / 1e9;
    std::size_t i = 0;
    while (i < kDurationBuckets.size() && seconds > kDurationBuckets[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<std::uint64_t>(ns < 0 ? 0 : ns), std::memory_order_relaxed);
  }

  prometheus::ClientMetric::Histogram snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> counts_{};  // last: +Inf
  std::atomic<std::uint64_t> sumNanos_{0};
};

// A family of Histograms by label values, collected with the registry. Children are made at
// set-up and never removed, so a pointer to one stays good for the family's life.
class HistogramFamily final : public prometheus::Collectable {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames);

  // The child for these label values (in labelNames' order), made on first use.
  Histogram& add(const std::vector<std::string>& labelValues);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct child {
    std::vector<std::string> values;
    Histogram histogram;
  };
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;  // guards the list, not the counts
  std::deque<child> children_;
};

}  // namespace tapwire::selfmetrics
