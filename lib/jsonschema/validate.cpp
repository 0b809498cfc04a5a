/*
 * Checks a parsed JSON value against a small subset of JSON Schema and reports the first failure,
 * printing values the way Go's %v does. A Validator walks schema and value together recursively.
 * It keeps a stack of steps for the current place and a flag that is set while a member name is
 * checked. Only fail turns the stack into text. At each value the checks run in a fixed order, and
 * any failure returns at once, which leaves the stack holding the failing path. formatValue and
 * the messages share appendValue, so numbers always print as float64.
 */
#include "lib/jsonschema/validate.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/quote.hpp"

namespace jsonschema {
namespace {

using Schema = nlohmann::ordered_json;
using Value = nlohmann::json;

// Go's %v of a float64: the shortest digits that read back as the same value, in
// exponent form when the decimal exponent is below -4 or at least 6 (1e+06, 1e-05).
void appendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Scientific to_chars with no precision gives the shortest round-trip digits. The exponent is
  // read back from that text to pick the form: 1000000 gives 1e+06, exponent 6, and stays
  // scientific, while 0.0001 gives 1e-04, exponent -4, and is rewritten in fixed form.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = text.find('e');
  int exp = 0;
  // A leading '+' is skipped because from_chars does not accept it; a '-' is read as part of the
  // number.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  if (exp < -4 || exp >= 6) {
    out += text;
    return;
  }
  // Fixed form with the shortest digits: 999999.5 prints as 999999.5, and 5.0 prints as 5.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

double asDouble(const Value& v) {
  // Every integer becomes a double before printing, so 12345678901234567 prints rounded as
  // 1.2345678901234568e+16.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

void appendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "<nil>";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      appendFloat(out, asDouble(v));
      break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v) {
        if (!first) out += ' ';
        first = false;
        appendValue(out, item);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      // nlohmann::json keeps object keys sorted, so map members print in ascending key order.
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendValue(out, item);
      }
      out += ']';
      break;
    }
    default:  // binary and discarded values never come from parsed JSON
      out += "<?>";
      break;
  }
}

std::string_view typeOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    // A float with no fractional part counts as an integer, so 5.0 passes "integer". Infinities
    // and NaN stay "number".
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
    default:
      return "unknown";
  }
}

// A value in a message: its %v text, of which a long one shows the first kilobyte.
std::string shownValue(const Value& v) {
  std::string text;
  appendValue(text, v);
  return base::clipArg(text);
}

// "number" accepts an integer, but not the reverse, so 5.5 fails "integer".
bool typeMatches(std::string_view want, std::string_view got) {
  return want == got || (want == "number" && got == "integer");
}

// Go's %q of a []string: ["a" "b"]. The names may be a caller's keys, so each is quoted as
// an argument and a list longer than a kilobyte ends in "…" and its count:
// ["a" "b" …] (5000 properties).
std::string quoteList(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    // The size is checked before each item is added, so the list can pass a kilobyte by up to one
    // quoted item before it is cut. The count in the tail is the total number of items, not the
    // number left out.
    if (out.size() > base::kArgQuoteBytes) {
      out += "\u2026] (" + std::to_string(items.size()) + " properties)";
      return out;
    }
    out += base::quoteArg(items[i]);
  }
  out += ']';
  return out;
}

// One step below the root: a member key or an array index. The path is kept as steps
// and only turned into text when a rule fails, so valid values cost no allocations.
struct Step {
  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;
};

class Validator {
 public:
  base::Result<void> check(const Schema& schema, const Value& value) {
    // A boolean schema accepts or refuses everything. Any other non-object schema accepts
    // everything.
    if (schema.is_boolean()) return schema.get<bool>() ? base::Ok() : fail("false schema");
    if (!schema.is_object()) return base::Ok();

    if (auto it = schema.find("type"); it != schema.end()) {
      if (auto got = checkType(*it, value); !got) return got;
    }
    // Strings and objects return from here, so "items" is read only for arrays. Numbers, booleans
    // and null get nothing past the type check.
    if (value.is_string()) return checkString(schema, value.get_ref<const std::string&>());
    if (value.is_object()) return checkObject(schema, value);
    if (value.is_array()) {
      auto items = schema.find("items");
      if (items == schema.end()) return base::Ok();
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The index is pushed before recursing and popped only on success. On failure, path_ still
        // ends at the failing element.
        path_.push_back(Step{{}, i, true});
        if (auto got = check(*items, value[i]); !got) return got;
        path_.pop_back();
      }
    }
    return base::Ok();
  }

 private:
  base::Result<void> checkString(const Schema& schema, std::string_view text) {
    auto max = schema.find("maxLength");
    // A missing or non-integer maxLength imposes nothing, and neither does a negative one below.
    if (max == schema.end() || !max->is_number_integer()) return base::Ok();
    const auto limit = max->get<std::int64_t>();
    // The byte length is an upper bound on the code-point count, so a string within the limit in
    // bytes needs no count. "éééé" is 8 bytes, over a limit of 4, so it is counted, giving 4.
    if (limit < 0 || std::cmp_less_equal(text.size(), limit)) return base::Ok();
    // Characters are code points, as JSON Schema counts them; the parser let only valid
    // UTF-8 through, so they are the bytes that do not continue a sequence.
    std::int64_t length = 0;
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++length;
    }
    if (length <= limit) return base::Ok();
    return fail("maxLength: " + base::quoteArg(text) + " is " + std::to_string(length) +
                " characters long, want at most " + std::to_string(limit));
  }

  base::Result<void> checkType(const Schema& type, const Value& value) {
    const std::string_view got = typeOf(value);
    if (type.is_string()) {
      const auto& want = type.get_ref<const std::string&>();
      if (typeMatches(want, got)) return base::Ok();
      return fail("type: " + shownValue(value) + " has type " + base::quote(got) + ", want " +
                  base::quote(want));
    }
    if (!type.is_array()) return base::Ok();
    std::string joined;
    // Non-string entries are skipped. The names tried are joined, so a failing ["null","string"]
    // is shown as the single quoted text "null, string".
    for (const Schema& want : type) {
      if (!want.is_string()) continue;
      const auto& name = want.get_ref<const std::string&>();
      if (typeMatches(name, got)) return base::Ok();
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
    return fail("type: " + shownValue(value) + " has type " + base::quote(got) + ", want one of " +
                base::quote(joined));
  }

  base::Result<void> checkObject(const Schema& schema, const Value& value) {
    // All missing required names are gathered, in schema order, before any property is checked, so
    // one message lists them all.
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      std::vector<std::string_view> missing;
      for (const Schema& key : *req) {
        if (!key.is_string()) continue;
        const auto& name = key.get_ref<const std::string&>();
        if (!value.contains(name)) missing.push_back(name);
      }
      if (!missing.empty()) return fail("required: missing properties: " + quoteList(missing));
    }

    if (auto names = schema.find("propertyNames"); names != schema.end()) {
      for (const auto& [key, member] : value.items()) {
        inKey_ = true;
        // Each key is checked as a string value with inKey_ set, and path_ gets no step for it. A
        // failure is therefore placed at the object itself and tagged propertyNames.
        auto got = check(*names, Value(key));
        inKey_ = false;
        if (!got) return got;
      }
    }

    const Schema* props = nullptr;
    // Properties are walked in schema order, since the schema is ordered_json. Members absent from
    // the value are skipped; only "required" makes them mandatory. A member that is present but
    // null still gets its type checked.
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
      props = &*it;
      for (const auto& [key, sub] : it->items()) {
        auto member = value.find(key);
        if (member == value.end()) continue;
        path_.push_back(Step{key});
        if (auto got = check(sub, *member); !got) return got;
        path_.pop_back();
      }
    }

    auto extra = schema.find("additionalProperties");
    if (extra == schema.end() || (extra->is_boolean() && extra->get<bool>())) return base::Ok();
    // A member is extra when no properties object names it. With no properties at all, every
    // member is extra.
    auto named = [&](const std::string& key) { return props != nullptr && props->contains(key); };
    // A false additionalProperties reports every extra key in one message. Any non-boolean value
    // is used as the schema for each extra member.
    if (extra->is_boolean()) {
      std::vector<std::string_view> unexpected;  // value's keys come sorted
      for (const auto& [key, member] : value.items()) {
        if (!named(key)) unexpected.push_back(key);
      }
      if (!unexpected.empty())
        return fail("unexpected additional properties " + quoteList(unexpected));
      return base::Ok();
    }
    for (const auto& [key, member] : value.items()) {
      if (named(key)) continue;
      path_.push_back(Step{key});
      if (auto got = check(*extra, member); !got) return got;
      path_.pop_back();
    }
    return base::Ok();
  }

  // Writes path_ as text such as /tags/1, or root when it is empty. Keys are clipped because they
  // come from the caller. While a key is being checked, the rule text gets a propertyNames prefix.
  std::unexpected<base::Error> fail(const std::string& message) const {
    std::string place;
    if (path_.empty()) place = "root";
    for (const Step& step : path_) {
      place += '/';
      if (step.isIndex) {
        place += std::to_string(step.index);
      } else {
        place += base::clipArg(step.key);  // a map's keys are the caller's
      }
    }
    if (inKey_) return base::fail("validating " + place + ": propertyNames: " + message);
    return base::fail("validating " + place + ": " + message);
  }

  std::vector<Step> path_;
  bool inKey_ = false;  // a key is being checked against propertyNames
};

}  // namespace

// A fresh Validator for each call, so no path or flag is shared between calls.
base::Result<void> validate(const nlohmann::ordered_json& schema, const nlohmann::json& value) {
  return Validator{}.check(schema, value);
}

std::string formatValue(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace jsonschema
