#include "lib/record/text.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "lib/base/json_text.hpp"

namespace record {
namespace {

template <class J>
void appendScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      appendJSONInteger(out, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      appendJSONUnsigned(out, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      appendJSONNumber(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendJSONString(out, v.template get_ref<const std::string&>());
      return;
    default:  // null, discarded, binary; containers never come here
      out += "null";
      return;
  }
}

// Arrays and objects are walked with a stack of our own rather than by recursion: a value
// may nest as deep as its data (a span tree as deep as its trace is long), and a recursive
// writer would run out of stack long before memory.
template <class J>
void appendValue(std::string& out, const J& root) {
  struct level {
    typename J::const_iterator it;
    typename J::const_iterator end;
    bool object;
    bool first;
  };
  std::vector<level> open;
  const J* v = &root;
  while (v != nullptr) {
    if (v->is_object() || v->is_array()) {
      out += v->is_object() ? '{' : '[';
      open.push_back({v->cbegin(), v->cend(), v->is_object(), true});
    } else {
      appendScalar(out, *v);
    }
    v = nullptr;
    while (!open.empty()) {
      level& top = open.back();
      if (top.it == top.end) {
        out += top.object ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      top.first = false;
      if (top.object) {
        appendJSONString(out, top.it.key());
        out += ':';
      }
      v = &*top.it;
      ++top.it;
      break;
    }
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  base::appendJSONString(out, s, true);
}

void appendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // to_chars pads the exponent to two digits (e-07, e+05); Go does not.
  if (const auto e = text.find('e');
      sci && e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
    out.append(text.substr(0, e + 2));
    out.append(text.substr(e + 3));
    return;
  }
  out.append(text);
}

void appendJSONInteger(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendJSONUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendJSON(std::string& out, const nlohmann::json& value) { appendValue(out, value); }
void appendJSON(std::string& out, const nlohmann::ordered_json& value) { appendValue(out, value); }

std::string writeJSON(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string writeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace record
