#pragma once

// Test support for the answer readers: everything query data holds, as one text to compare
// (values by their bits, so that NaNs compare too). Shared by the unit tests and the fuzz target.

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>

#include "internal/platform/promclient/labels.hpp"
#include "internal/platform/promclient/wire.hpp"

namespace tapwire::promclient {

inline std::string show(const QueryData& d) {
  std::ostringstream out;
  out << static_cast<int>(d.kind) << ":";
  for (const InstantSample& s : d.vector) {
    PrintTo(s.Metric, &out);
    out << std::bit_cast<std::uint64_t>(s.Value) << "@" << s.Timestamp << ";";
  }
  for (const RangeSeries& r : d.matrix) {
    PrintTo(r.Metric, &out);
    for (const SamplePoint& p : r.Points)
      out << std::bit_cast<std::uint64_t>(p.Value) << "@" << p.Timestamp << ",";
    out << ";";
  }
  return out.str();
}

}  // namespace tapwire::promclient
