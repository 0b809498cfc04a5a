#pragma once

// Test support for get_trace's text: the same tree written through JSON values and the generic
// writer, which the text written directly must equal. Shared by the unit tests and the fuzz
// target.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/mcp/tools/trace_tree.hpp"
#include "lib/record/text.hpp"

namespace tapwire::tools {

// The JSON of one span's record, as the generic writer would give it.
inline nlohmann::json spanValue(const Span& s) {
  nlohmann::json v = {
      {"span_id", s.SpanID},  {"trace_id", s.TraceID},     {"operation_name", s.OperationName},
      {"tapwire", s.Tapwire}, {"start_time", s.StartTime}, {"duration", s.Duration}};
  if (!s.ParentSpanID.empty()) v["parent_span_id"] = s.ParentSpanID;
  if (!s.Tags.empty()) v["tags"] = s.Tags;
  if (!s.Logs.empty()) {
    v["logs"] = nlohmann::json::array();
    for (const SpanLog& l : s.Logs)
      v["logs"].push_back({{"timestamp", l.Timestamp}, {"fields", l.Fields}});
  }
  if (!s.Children.empty()) {
    v["children"] = nlohmann::json::array();
    for (const Span& c : s.Children) v["children"].push_back(spanValue(c));
  }
  return v;
}

// The result text of a tree of records: {"note":…,"spans":[…]} through the generic writer.
inline std::string recordsText(const GetTraceResult& tree) {
  nlohmann::json v = {{"spans", nlohmann::json::array()}};
  if (!tree.Note.empty()) v["note"] = tree.Note;
  for (const Span& s : tree.Spans) v["spans"].push_back(spanValue(s));
  return record::writeJSON(v);
}

// The nodes of a tree, counted without recursion (a tree may be as deep as its trace is long).
inline std::size_t countNodes(const std::vector<Span>& roots) {
  std::size_t n = 0;
  std::vector<const std::vector<Span>*> todo{&roots};
  while (!todo.empty()) {
    const auto* list = todo.back();
    todo.pop_back();
    n += list->size();
    for (const Span& s : *list) todo.push_back(&s.Children);
  }
  return n;
}

}  // namespace tapwire::tools
