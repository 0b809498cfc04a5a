#pragma once

// Test support for the trace decoders: everything a decoded trace holds, as one text to compare.
// Shared by the unit tests and the fuzz target.

#include <string>
#include <vector>

#include "internal/platform/jaegerclient/client.hpp"

namespace tapwire::jaegerclient {

inline std::string dump(const Trace& t) {
  std::string out = t.TraceID + "{";
  auto tags = [&](const std::vector<Tag>& list) {
    for (const Tag& tag : list) out += tag.Key + "=" + tag.Value + ";";
  };
  for (const RawSpan& s : t.Spans) {
    out += s.TraceID + "/" + s.SpanID + "<" + s.ParentSpanID + " " + s.OperationName + "@" +
           s.Tapwire + " " + std::to_string(s.StartTime.time_since_epoch().count()) + "+" +
           std::to_string(s.Duration.count()) + " [";
    tags(s.Tags);
    out += "] (";
    for (const SpanLog& l : s.Logs) {
      out += std::to_string(l.Timestamp.time_since_epoch().count()) + ":";
      tags(l.Fields);
    }
    out += ")|";
  }
  return out + "}";
}

}  // namespace tapwire::jaegerclient
