/*
 * Turns the lock-free bucket counters into the library's cumulative histogram form, and groups
 * histograms by label values for collection. Histogram::snapshot reads each atomic once with
 * relaxed order. HistogramFamily::add finds or makes a child under the mutex, and Collect walks
 * the children under that same mutex.
 */
#include "internal/platform/selfmetrics/histogram.hpp"

#include <limits>
#include <utility>

namespace tapwire::selfmetrics {

prometheus::ClientMetric::Histogram Histogram::snapshot() const {
  prometheus::ClientMetric::Histogram h;
  std::uint64_t total = 0;
  // Each bucket holds the running sum of counts_ up to its bound, because the text format wants
  // cumulative buckets: counts 1, 1, 0 come out as 1, 2, 2.
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    h.bucket.push_back({total, kDurationBuckets[i]});
  }
  // The last slot, past every bound, is added in for +Inf, so sample_count always equals that
  // bucket.
  total += counts_.back().load(std::memory_order_relaxed);
  h.bucket.push_back({total, std::numeric_limits<double>::infinity()});
  h.sample_count = total;
  h.sample_sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return h;
}

HistogramFamily::HistogramFamily(std::string name, std::string help,
                                 std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

Histogram& HistogramFamily::add(const std::vector<std::string>& labelValues) {
  std::lock_guard lock(mu_);
  for (child& c : children_)
    if (c.values == labelValues) return c.histogram;
  return children_.emplace_back(labelValues).histogram;
}

std::vector<prometheus::MetricFamily> HistogramFamily::Collect() const {
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Histogram;
  std::lock_guard lock(mu_);
  for (const child& c : children_) {
    prometheus::ClientMetric m;
    for (std::size_t i = 0; i < labelNames_.size() && i < c.values.size(); ++i)
      m.label.push_back({labelNames_[i], c.values[i]});
    m.histogram = c.histogram.snapshot();
    family.metric.push_back(std::move(m));
  }
  return {std::move(family)};
}

}  // namespace tapwire::selfmetrics
