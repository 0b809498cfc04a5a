#pragma once

// The traces a Jaeger query service serves, in the store's own terms (services, microsecond
// times, typed tag values), and where a server takes them from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tracestore {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using Micros = std::int64_t;  // microseconds since the Unix epoch, as the store counts

Micros micros(Instant t);

// A tag or log field. The value keeps its JSON type: strings, integers ("int64"), floats
// ("float64") and booleans ("bool") as the store writes them; null, arrays and objects as
// other producers (or hand-made fixtures) leave them, typed "string".
struct Tag {
  std::string key;
  nlohmann::json value;
};

struct Log {
  Micros timestamp = 0;
  std::vector<Tag> fields;
};

struct Ref {
  std::string refType;  // "CHILD_OF", "FOLLOWS_FROM", or anything a fixture needs
  std::string spanID;
};

struct Span {
  std::string spanID;
  std::string operation;
  std::string service;  // the serviceName of the span's process
  std::vector<Ref> refs;
  Micros start = 0;
  Micros duration = 0;
  std::vector<Tag> tags;
  std::vector<Log> logs;

  // The span with a CHILD_OF reference to parent appended.
  Span childOf(std::string_view parent) &&;
};

struct Trace {
  std::string traceID;
  std::vector<Span> spans;  // served in this order
  std::string label;        // for tests to find the trace by; never served

  // The earliest span start, as the store orders traces; 0 without spans.
  Micros start() const;
};

struct Dataset {
  std::vector<Trace> traces;
  // What /api/services lists, in this order; when empty, the distinct span services sorted.
  std::vector<std::string> services;
  // Process tags by service; search tag filters match them as well as span tags.
  std::map<std::string, std::vector<Tag>> processTags;

  // The trace with this label; ends the test program when there is none (a fixture bug).
  const Trace& byLabel(std::string_view label) const;
  // Every trace whose label starts with prefix, in dataset order.
  std::vector<const Trace*> withLabelPrefix(std::string_view prefix) const;
};

using ProcessTags = std::map<std::string, std::vector<Tag>>;

// Source is where a server's traces come from: a fixed Dataset, or a generator that makes
// them on demand (the demo's simulator, whose traces are too many to hold). Its methods are
// called from the server's thread and must be safe to call while other threads use it.
class Source {
 public:
  virtual ~Source() = default;
  // What /api/services lists, in order.
  virtual std::vector<std::string> services() const = 0;
  // The operation names of service's spans, sorted, as /api/services/{service}/operations
  // lists them; none for a service it does not know.
  virtual std::vector<std::string> operations(std::string_view service) const = 0;
  // Process tags by service; search tag filters match them as well as span tags.
  virtual const ProcessTags& processTags() const = 0;
  // Calls visit with the traces whose start (earliest span) is at most latest, newest first,
  // until visit returns false or no trace is left.
  virtual void newestFirst(Micros latest, const std::function<bool(const Trace&)>& visit) const = 0;
  // How long after its trace's start a span may start: a search looks this far back before
  // its own start for traces with a span inside it.
  virtual Micros maxSpanOffset() const = 0;
  // The trace with this ID, given in lower-case hex without leading zeros.
  virtual std::optional<Trace> find(std::string_view normalID) const = 0;
  // The trace as the API writes it (traceJSON), as text.
  virtual std::string answerText(const Trace& trace) const = 0;
};

// The trace as Jaeger's API writes it, members in its order: traceID, spans (with processID,
// references carrying the trace's own ID, typed tags, logs), processes numbered p1, p2, ...
// by first use, warnings.
nlohmann::ordered_json traceJSON(const Trace& trace, const ProcessTags& processTags);
nlohmann::ordered_json traceJSON(const Trace& trace, const Dataset& dataset);

// The text a tag value is compared as in a search filter: strings as they are, integers in
// decimal, floats in their shortest form, booleans as true/false, anything else as its JSON.
std::string filterText(const nlohmann::json& value);

}  // namespace tracestore
