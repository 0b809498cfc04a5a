#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/promclient/labels.hpp"
#include "lib/base/error.hpp"
#include "lib/httpclient/client.hpp"

namespace tapwire::promclient {

// An instant as the store's API takes it: Unix time, sent with sub-second precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct InstantSample {
  LabelSet Metric;
  double Value = 0;            // 0 for a native histogram sample
  std::int64_t Timestamp = 0;  // milliseconds since the Unix epoch
};

struct SamplePoint {
  std::int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  double Value = 0;
};

struct RangeSeries {
  LabelSet Metric;
  std::vector<SamplePoint> Points;  // float points only, in the store's (ascending) order
};

struct MetadataEntry {
  std::string Type;  // as the store reports it: "counter", "gauge", "summary", ...
  std::string Help;
  std::string Unit;  // often empty
};

// Client talks to one Prometheus server over its HTTP API (v1). It is built once at
// start-up and shared by every tool call; it never changes, and its methods are const and
// safe to call concurrently. It adds no retries or caching: each call sends one
// request (two when the store refuses a POST, see the .cpp), under the caller's stop token,
// and results keep the store's order. Every error carries the operation's prefix, such as
// "promclient query: ".
// The reason QueryInstant gives for a range vector result, which an instant query cannot
// return.
inline constexpr std::string_view kRangeVectorResult = "the expression gives a range vector";

class Client {
 public:
  // An instant query; time absent lets the store use its own current time. A scalar result
  // (scalar(…), a number) comes back as one sample without labels; a range vector (a bare
  // range selector such as x[5m]) fails with "promclient query: " + kRangeVectorResult.
  base::Result<std::vector<InstantSample>> QueryInstant(std::stop_token stop,
                                                        std::string_view query,
                                                        std::optional<Instant> time) const;

  // A range query; step must be positive for the store to accept it.
  base::Result<std::vector<RangeSeries>> QueryRange(std::stop_token stop, std::string_view query,
                                                    Instant start, Instant end,
                                                    std::chrono::nanoseconds step) const;

  // The values of one label, optionally narrowed by series selectors; an absent bound is
  // not sent, so the store applies its own default window.
  base::Result<std::vector<std::string>> LabelValues(std::stop_token stop, std::string_view label,
                                                     const std::vector<std::string>& matches,
                                                     std::optional<Instant> start,
                                                     std::optional<Instant> end) const;

  // The label names of the series that match any of the selectors (all series when none is
  // given), "__name__" among them; absent bounds as for LabelValues.
  base::Result<std::vector<std::string>> LabelNames(std::stop_token stop,
                                                    const std::vector<std::string>& matches,
                                                    std::optional<Instant> start,
                                                    std::optional<Instant> end) const;

  // The label sets of the series that match any of the selectors.
  base::Result<std::vector<LabelSet>> Series(std::stop_token stop,
                                             const std::vector<std::string>& matches,
                                             std::optional<Instant> start,
                                             std::optional<Instant> end) const;

  // Metadata by metric name; metric "" means all metrics, limit "" means no limit (both are
  // sent as they are).
  base::Result<std::map<std::string, std::vector<MetadataEntry>>> Metadata(
      std::stop_token stop, std::string_view metric, std::string_view limit) const;

 private:
  friend base::Result<Client> New(std::string_view baseAddress, httpclient::Options transport);
  class exchange;  // the request and envelope steps every operation shares
  Client() = default;

  std::string prefixURL;  // scheme, authority and path prefix, no trailing "/"
  std::string baseQuery;  // the address's own query, kept on POSTs as Go's client does
  std::shared_ptr<const httpclient::Client> httpClient;
};

// Builds the client for the store at baseAddress, an absolute URL optionally with a path
// prefix ("http://127.0.0.1:9090", "http://h/prom/"). Fails only on text that does not parse
// as a URL: "promclient: parse \"http://h:x\": invalid port \":x\" after host". An address
// without scheme or host is accepted; each request then fails instead. transport sets the
// limits of each request (time, answer size).
base::Result<Client> New(std::string_view baseAddress, httpclient::Options transport = {});

}  // namespace tapwire::promclient
