#pragma once

// The telemetry that the capture agents (the tapwire services on the sensors) produce: every
// metric they export and every span operation they emit. Constant data, complete before main
// runs and never changed, so any number of threads may read it at once.

#include <span>
#include <string_view>

namespace tapwire::catalog {

// One exported metric. Names are the agents' own (mostly dotted: "voip.calls.total"); the
// metric store shows them with underscores, and nothing here converts between the two.
struct Metric {
  std::string_view Name;
  std::string_view Kind;                     // "counter", "gauge" or "histogram"
  std::span<const std::string_view> Labels;  // "sensor_ip", "sensor_id", "operation_id", then own
  std::string_view Description;
};

// One key attribute (span tag) of a span operation.
struct SpanAttr {
  std::string_view Key;
  std::string_view Description;
};

// One span operation, with its key attributes in a fixed order.
struct SpanOp {
  std::string_view Operation;
  std::string_view Description;
  std::span<const SpanAttr> KeyAttrs;
};

// Every exported metric, in a fixed order (51 rows).
extern const std::span<const Metric> Metrics;

// Every span operation, in a fixed order (8 rows). A key such as "sensor.ip" appears under
// several operations, each time with its own description.
extern const std::span<const SpanOp> SpanOps;

}  // namespace tapwire::catalog
