/*
 * Builds the Jaeger API's JSON for a trace and answers label lookups over a dataset. traceJSON
 * walks the spans in their stored order, writing each span's references, logs and typed tags. It
 * also hands out process IDs to services in the order they first appear. It then builds the
 * process table from that same list of services, taking tags from processTags when a service has
 * any. Tag type names come from tagType by way of tagsJSON, and filterText gives the text that
 * search filters compare tag values as.
 */
#include "demo/tracestore/trace.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace tracestore {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Null, arrays and objects fall through to "string"; unsigned integers also pass
// is_number_integer, so they are typed "int64".
std::string tagType(const json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int64";
  if (v.is_number_float()) return "float64";
  return "string";
}

ojson tagsJSON(const std::vector<Tag>& tags) {
  ojson out = ojson::array();
  for (const Tag& t : tags) {
    ojson o = ojson::object();
    o["key"] = t.key;
    o["type"] = tagType(t.value);
    o["value"] = t.value;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

Micros micros(Instant t) {
  // floor rounds toward negative infinity, so an instant 1500 ns before the epoch gives -2, not
  // -1.
  return std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
}

// Rvalue-qualified: the span is moved out, so calls chain on temporaries and the result can be
// pushed straight into a trace.
Span Span::childOf(std::string_view parent) && {
  refs.push_back({"CHILD_OF", std::string(parent)});
  return std::move(*this);
}

Micros Trace::start() const {
  if (spans.empty()) return 0;
  // Seeding with the first span's start keeps the result one of the real starts, not a sentinel.
  Micros m = spans.front().start;
  for (const Span& s : spans) m = std::min(m, s.start);
  return m;
}

const Trace& Dataset::byLabel(std::string_view label) const {
  for (const Trace& t : traces)
    if (t.label == label) return t;
  std::fprintf(stderr, "fakejaeger: no trace labelled %.*s\n", static_cast<int>(label.size()),
               label.data());
  std::abort();
}

std::vector<const Trace*> Dataset::withLabelPrefix(std::string_view prefix) const {
  std::vector<const Trace*> out;
  for (const Trace& t : traces)
    if (t.label.starts_with(prefix)) out.push_back(&t);
  return out;
}

nlohmann::ordered_json traceJSON(const Trace& trace, const Dataset& dataset) {
  return traceJSON(trace, dataset.processTags);
}

nlohmann::ordered_json traceJSON(const Trace& trace, const ProcessTags& processTags) {
  std::vector<std::string> services;  // process i + 1 serves services[i]
  // For spans of services A, B, A the IDs come out p1, p2, p1; a found index is turned back into
  // its 1-based number.
  auto processOf = [&](const std::string& service) {
    auto it = std::find(services.begin(), services.end(), service);
    if (it == services.end()) {
      services.push_back(service);
      return "p" + std::to_string(services.size());
    }
    return "p" + std::to_string(it - services.begin() + 1);
  };
  ojson spans = ojson::array();
  for (const Span& s : trace.spans) {
    ojson refs = ojson::array();
    for (const Ref& r : s.refs)
      refs.push_back(
          ojson{{"refType", r.refType}, {"traceID", trace.traceID}, {"spanID", r.spanID}});
    ojson logs = ojson::array();
    for (const Log& l : s.logs)
      logs.push_back(ojson{{"timestamp", l.timestamp}, {"fields", tagsJSON(l.fields)}});
    ojson span = ojson::object();
    span["traceID"] = trace.traceID;
    span["spanID"] = s.spanID;
    span["flags"] = 1;
    span["operationName"] = s.operation;
    span["references"] = std::move(refs);
    span["startTime"] = s.start;
    span["duration"] = s.duration;
    span["tags"] = tagsJSON(s.tags);
    span["logs"] = std::move(logs);
    span["processID"] = processOf(s.service);
    span["warnings"] = nullptr;
    spans.push_back(std::move(span));
  }
  ojson processes = ojson::object();
  // Numbering follows the same first-use order that processOf built, so each processID written
  // above names an entry here.
  for (std::size_t i = 0; i < services.size(); ++i) {
    auto tags = processTags.find(services[i]);
    processes["p" + std::to_string(i + 1)] =
        ojson{{"serviceName", services[i]},
              {"tags", tags == processTags.end() ? ojson::array() : tagsJSON(tags->second)}};
  }
  ojson out = ojson::object();
  out["traceID"] = trace.traceID;
  out["spans"] = std::move(spans);
  out["processes"] = std::move(processes);
  out["warnings"] = nullptr;
  return out;
}

std::string filterText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // dump writes integers in plain decimal, such as 42 or -7.
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    // to_chars with no format gives the shortest text that reads back as the same double, so 0.1
    // stays 0.1.
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, value.get<double>()).ptr);
  }
  return value.dump();
}

}  // namespace tracestore
