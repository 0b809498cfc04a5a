#pragma once
// Why a metric query gave nothing, in one line for the assistant: the name it used is a
// histogram's base name, the agents' dotted name, a name the store does not hold, a label the
// metric does not carry, or a label value that no series has. Worked out only for an empty
// answer or a refused query, from one or two small store requests, and remembered briefly.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/promclient/client.hpp"

namespace tapwire::tools {

// The first metric selector of a query: its name and its label matchers of the form
// label="value" (other matchers are not checked). Label lists of by, without, on, ignoring,
// group_left and group_right, function names, keywords, strings and range durations are
// skipped. nullopt when the query names no metric.
struct MetricSelector {
  std::string Metric;
  std::vector<std::pair<std::string, std::string>> Equals;
};
std::optional<MetricSelector> firstSelector(std::string_view query);

// For a query that uses the agents' dotted names ("voip.call.mos"), which the store cannot
// parse: the store's name for each, said in one line. nullopt when the query has none.
std::optional<std::string> dottedNameHint(std::string_view query);

// For a name ending in _bucket, _sum or _count, the histogram base name its
// metadata is kept under; nullopt otherwise.
std::optional<std::string> histogramBase(std::string_view metric);

// Explains empty answers of one store. Shared by every call; safe to call concurrently.
class EmptyAnswerHints {
 public:
  static constexpr std::chrono::seconds kTTL{30};
  static constexpr std::size_t kMaxEntries = 256;

  explicit EmptyAnswerHints(const promclient::Client& client) : client_(client) {}

  // The reason query gives no samples between start and end, or nullopt when none can be
  // told (or the store failed to answer the look-ups, which the caller need not hear of).
  std::optional<std::string> explain(std::stop_token stop, std::string_view query,
                                     promclient::Instant start, promclient::Instant end);

  // Why a label has no values: the store has no such label (among the series of match, when
  // given) between start and end, with the label names nearest to it. nullopt when it has.
  std::optional<std::string> explainLabel(std::stop_token stop, const std::string& label,
                                          const std::string& match, promclient::Instant start,
                                          promclient::Instant end);

  // Why a filter label=value on metric matched nothing: no series of metric has that value
  // between start and end; the values nearest to it, or some it has. nullopt when one has.
  std::optional<std::string> explainValue(std::stop_token stop, const std::string& metric,
                                          const std::string& label, const std::string& value,
                                          promclient::Instant start, promclient::Instant end);

 private:
  // The hint cached under key, else worked out by lookUp and cached (not when it failed).
  template <class LookUp>
  std::optional<std::string> cached(std::string key, LookUp lookUp);

  // The hint, none, or the store's failure to answer a look-up.
  base::Result<std::optional<std::string>> lookUp(std::stop_token stop, const MetricSelector& sel,
                                                  promclient::Instant start,
                                                  promclient::Instant end) const;

  struct entry {
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> hint;
  };
  const promclient::Client& client_;
  std::mutex mu_;
  std::map<std::string, entry, std::less<>> cache_;  // guarded by mu_
};

}  // namespace tapwire::tools
