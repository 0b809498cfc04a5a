#pragma once

// A record is a plain struct that lists its members once, in a static fields() table:
//
//   struct QueryMetricsInput {
//     static constexpr std::string_view kName = "QueryMetricsInput";  // optional, for messages
//     std::string Query;
//     std::int64_t Limit = 0;
//     static constexpr auto fields() {
//       using record::field, record::omitEmpty;
//       return std::tuple{field("query", &QueryMetricsInput::Query, "Metric query expression"),
//                         omitEmpty("limit", &QueryMetricsInput::Limit)};
//     }
//   };
//
// Its JSON Schema, the decoding of its arguments and the encoding of its value all come
// from that table. Member types and their schemas:
//   std::string                    "string"
//   signed or unsigned integers    "integer"
//   double, float                  "number"
//   bool                           "boolean"
//   std::optional<X>               X's schema with "type" ["null", kind]; null means absent
//   std::vector<X>                 {"type": ["null", "array"], "items": X's schema}
//   std::map<std::string, X>       {"type": "object", "additionalProperties": X's schema}
//   nlohmann::json                 {} (any JSON value)
//   another record                 its object schema
// A member made bounded(...) takes a length bound on its strings when the schema is derived
// with one (SchemaOptions): "maxLength" on a string, on the strings of a list, and on both the
// keys ("propertyNames") and the values of a map of strings.
// Any other member type fails to compile. A std::optional<std::vector<X>> has the vector's
// schema and encodes std::nullopt as null, for a list that must read null when it is unset.
// A std::optional<std::map<std::string, X>> has the map's schema, so null is refused as for
// any map; the optional only tells an absent map from an empty one.
//
// All functions are pure and safe to call concurrently.

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/record/text.hpp"

namespace record {

// One member of a record: its JSON key, the member it reads and writes, the description
// that goes into the schema, whether it is optional (left out of "required", and out
// of the encoded value when empty), and whether its strings take the schema's length bound.
template <class C, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M C::*member;
  std::string_view description;
  bool omitEmpty;
  bool bounded = false;
};

// A required member.
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, std::string_view description = {}) {
  return {key, member, description, false};
}

// An optional member: not in "required"; not written when empty ("", 0, false, nullopt,
// an empty list or map, a null JSON value; a nested record is never empty).
template <class C, class M>
constexpr Field<C, M> omitEmpty(std::string_view key, M C::*member,
                                std::string_view description = {}) {
  return {key, member, description, true};
}

// The same member with its strings bounded in length by the schema it is derived into (see
// SchemaOptions::maxLength): for names, labels and IDs a client sends, which a tool may copy
// into several requests or into its answer.
template <class C, class M>
constexpr Field<C, M> bounded(Field<C, M> f) {
  f.bounded = true;
  return f;
}

// How a schema is derived.
struct SchemaOptions {
  // The most characters (Unicode code points, as JSON Schema counts them) of each string in
  // a bounded member, written as "maxLength"; 0 leaves them unbounded.
  std::size_t maxLength = 0;
};

// T::fields() returns a std::tuple of Field values (std::tuple{} for a record without members).
template <class T>
concept Record = requires {
  T::fields();
};

// The record's kName when it declares one, else "record". Used in decoding messages.
template <Record T>
constexpr std::string_view recordName() {
  if constexpr (requires { T::kName; }) {
    return T::kName;
  } else {
    return "record";
  }
}

namespace detail {

template <class>
inline constexpr bool kNoRule = false;

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class X, class Cmp, class A>
struct IsStringMap<std::map<std::string, X, Cmp, A>> : std::true_type {};

template <class T>
struct IsOptionalStringMap : std::false_type {};
template <class X>
struct IsOptionalStringMap<std::optional<X>> : IsStringMap<X> {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
concept Float = std::same_as<T, double> || std::same_as<T, float>;

// ---- schema ----

// maxLength (0: none) bounds the strings of M, as a bounded member's.
template <class M>
void putSchema(nlohmann::ordered_json& s, std::string_view description,
               const SchemaOptions& options, std::size_t maxLength);

template <class T>
void putRecordSchema(nlohmann::ordered_json& s, std::string_view description,
                     const SchemaOptions& options) {
  s["type"] = "object";
  if (!description.empty()) s["description"] = description;
  auto props = nlohmann::ordered_json::object();
  auto required = nlohmann::ordered_json::array();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              nlohmann::ordered_json sub = nlohmann::ordered_json::object();
              putSchema<M>(sub, f.description, options, f.bounded ? options.maxLength : 0);
              props[std::string(f.key)] = std::move(sub);
              if (!f.omitEmpty) required.push_back(f.key);
            }(),
            ...);
      },
      T::fields());
  s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
}

template <class M>
void putSchema(nlohmann::ordered_json& s, std::string_view description,
               const SchemaOptions& options, std::size_t maxLength) {
  auto kind = [&](std::string_view type) {
    s["type"] = type;
    if (!description.empty()) s["description"] = description;
  };
  if constexpr (std::same_as<M, std::string>) {
    kind("string");
    if (maxLength > 0) s["maxLength"] = maxLength;
  } else if constexpr (std::same_as<M, bool>) {
    kind("boolean");
  } else if constexpr (Integer<M>) {
    kind("integer");
  } else if constexpr (Float<M>) {
    kind("number");
  } else if constexpr (IsOptionalStringMap<M>::value) {
    putSchema<typename M::value_type>(s, description, options, maxLength);
  } else if constexpr (IsOptional<M>::value) {
    putSchema<typename M::value_type>(s, description, options, maxLength);
    auto type = s.find("type");
    if (type == s.end()) return;  // any value: null is already allowed
    if (type->is_string()) {
      *type = nlohmann::ordered_json::array({"null", *type});
    } else if (type->is_array() && std::find(type->begin(), type->end(), "null") == type->end()) {
      type->insert(type->begin(), "null");
    }
  } else if constexpr (IsVector<M>::value) {
    s["type"] = nlohmann::ordered_json::array({"null", "array"});
    if (!description.empty()) s["description"] = description;
    nlohmann::ordered_json items = nlohmann::ordered_json::object();
    putSchema<typename M::value_type>(items, {}, options, maxLength);
    s["items"] = std::move(items);
  } else if constexpr (IsStringMap<M>::value) {
    kind("object");
    if (maxLength > 0) s["propertyNames"] = {{"maxLength", maxLength}};
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    putSchema<typename M::mapped_type>(values, {}, options, maxLength);
    s["additionalProperties"] = std::move(values);
  } else if constexpr (std::same_as<M, nlohmann::json>) {
    if (!description.empty()) s["description"] = description;
  } else if constexpr (Record<M>) {
    putRecordSchema<M>(s, description, options);
  } else {
    static_assert(kNoRule<M>,
                  "record: member type has no JSON rule; use std::string, an integer, double, "
                  "float, bool, std::optional, std::vector, std::map<std::string, X>, "
                  "nlohmann::json or a record");
  }
}

// ---- self-containing records ----

template <class T, class... Seen>
constexpr bool fieldsReachSeen();

// True when a record among Seen, or a record that reaches itself, is reachable from M.
template <class M, class... Seen>
constexpr bool reachesSeen() {
  if constexpr (IsOptional<M>::value || IsVector<M>::value) {
    return reachesSeen<typename M::value_type, Seen...>();
  } else if constexpr (IsStringMap<M>::value) {
    return reachesSeen<typename M::mapped_type, Seen...>();
  } else if constexpr (std::same_as<M, nlohmann::json> || !Record<M>) {
    return false;
  } else if constexpr ((std::same_as<M, Seen> || ...)) {
    return true;
  } else {
    return fieldsReachSeen<M, Seen...>();
  }
}

template <class T, class... Seen>
constexpr bool fieldsReachSeen() {
  using Fields = decltype(T::fields());
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (reachesSeen<typename std::tuple_element_t<I, Fields>::Member, T, Seen...>() || ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

// ---- type names for decoding messages, in Go's spelling ----

template <class M>
std::string typeName() {
  if constexpr (std::same_as<M, std::string>) {
    return "string";
  } else if constexpr (std::same_as<M, bool>) {
    return "bool";
  } else if constexpr (Integer<M>) {
    return (std::is_signed_v<M> ? "int" : "uint") + std::to_string(sizeof(M) * 8);
  } else if constexpr (std::same_as<M, double>) {
    return "float64";
  } else if constexpr (std::same_as<M, float>) {
    return "float32";
  } else if constexpr (IsOptional<M>::value) {
    return "*" + typeName<typename M::value_type>();
  } else if constexpr (IsVector<M>::value) {
    return "[]" + typeName<typename M::value_type>();
  } else if constexpr (IsStringMap<M>::value) {
    return "map[string]" + typeName<typename M::mapped_type>();
  } else if constexpr (std::same_as<M, nlohmann::json>) {
    return "interface {}";
  } else if constexpr (Record<M>) {
    return std::string(recordName<M>());
  } else {
    static_assert(kNoRule<M>, "record: member type has no JSON rule");
  }
}

// ---- decode ----

// Where decoding stands, for the message of a failure: the innermost record being filled
// and the keys from the top record down to the member.
struct DecodeState {
  std::string_view structName;
  std::vector<std::string_view> fieldPath;
};

// "json: cannot unmarshal <what> into Go struct field <struct>.<path> of type <type>".
std::unexpected<base::Error> unmarshalError(const DecodeState& st, std::string_view what,
                                            const std::string& type);
// The kind word of a JSON value as Go's decoder names it: string, bool, array, object, number.
std::string_view kindWord(const nlohmann::json& v);
// The JSON text of a number as Go writes a float64 (5.5, 1e+30, 1e-7).
std::string numberText(double d);
std::string numberText(const nlohmann::json& v);

// Stores v into an integer of type M when it is a whole number in M's range.
template <class M>
bool storeInteger(const nlohmann::json& v, M& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (!std::in_range<M>(u)) return false;
    out = static_cast<M>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (!std::in_range<M>(i)) return false;
    out = static_cast<M>(i);
    return true;
  }
  const double d = v.get<double>();
  // Bounds are powers of two, so they are exact as doubles: [-2^digits, 2^digits).
  constexpr int kDigits = std::numeric_limits<M>::digits;
  const double hi = std::ldexp(1.0, kDigits);
  const double lo = std::is_signed_v<M> ? -hi : 0.0;
  if (!(std::trunc(d) == d && d >= lo && d < hi)) return false;
  out = static_cast<M>(d);
  return true;
}

template <class M>
base::Result<void> decodeValue(const nlohmann::json& v, M& out, DecodeState& st) {
  if (v.is_null()) {
    // Null leaves a plain value alone and clears what can be absent, as Go's decoder does.
    if constexpr (IsOptional<M>::value) {
      out.reset();
    } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
      out.clear();
    } else if constexpr (std::same_as<M, nlohmann::json>) {
      out = nullptr;
    }
    return base::Ok();
  }
  if constexpr (std::same_as<M, std::string>) {
    if (!v.is_string()) return unmarshalError(st, kindWord(v), typeName<M>());
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::same_as<M, bool>) {
    if (!v.is_boolean()) return unmarshalError(st, kindWord(v), typeName<M>());
    out = v.get<bool>();
  } else if constexpr (Integer<M>) {
    if (!v.is_number()) return unmarshalError(st, kindWord(v), typeName<M>());
    if (!storeInteger(v, out)) {
      return unmarshalError(st, "number " + numberText(v), typeName<M>());
    }
  } else if constexpr (Float<M>) {
    if (!v.is_number()) return unmarshalError(st, kindWord(v), typeName<M>());
    const double d = v.get<double>();
    if constexpr (std::same_as<M, float>) {
      if (std::fabs(d) > std::numeric_limits<float>::max()) {
        return unmarshalError(st, "number " + numberText(v), typeName<M>());
      }
    }
    out = static_cast<M>(d);
  } else if constexpr (IsOptional<M>::value) {
    if (!out) out.emplace();
    return decodeValue(v, *out, st);
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return unmarshalError(st, kindWord(v), typeName<M>());
    out.clear();
    out.reserve(v.size());
    for (const nlohmann::json& item : v) {
      if (auto got = decodeValue(item, out.emplace_back(), st); !got) return got;
    }
  } else if constexpr (IsStringMap<M>::value) {
    if (!v.is_object()) return unmarshalError(st, kindWord(v), typeName<M>());
    for (const auto& [key, item] : v.items()) {
      typename M::mapped_type elem{};
      if (auto got = decodeValue(item, elem, st); !got) return got;
      out.insert_or_assign(key, std::move(elem));
    }
  } else if constexpr (std::same_as<M, nlohmann::json>) {
    out = v;
  } else if constexpr (Record<M>) {
    if (!v.is_object()) return unmarshalError(st, kindWord(v), typeName<M>());
    const std::string_view outer = st.structName;
    st.structName = recordName<M>();
    base::Result<void> result;
    std::apply(
        [&](const auto&... f) {
          // Stops at the first failing member; (void) keeps a record with no members quiet.
          (void)((result = [&]() -> base::Result<void> {
                   auto it = v.find(f.key);
                   if (it == v.end()) return base::Ok();
                   st.fieldPath.push_back(f.key);
                   auto got = decodeValue(*it, out.*(f.member), st);
                   st.fieldPath.pop_back();
                   return got;
                 }()) &&
                 ...);
        },
        M::fields());
    st.structName = outer;
    return result;
  } else {
    static_assert(kNoRule<M>, "record: member type has no JSON rule");
  }
  return base::Ok();
}

// ---- encode ----

// "json: unsupported value: NaN" (or +Inf, -Inf).
std::unexpected<base::Error> unsupportedValue(double d);
// Fails for the first non-finite number inside v.
base::Result<void> checkFinite(const nlohmann::json& v);

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::same_as<M, std::string> || IsVector<M>::value || IsStringMap<M>::value) {
    return v.empty();
  } else if constexpr (std::same_as<M, bool>) {
    return !v;
  } else if constexpr (Integer<M> || Float<M>) {
    return v == 0;
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::same_as<M, nlohmann::json>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <class M>
base::Result<void> encodeValue(const M& v, nlohmann::json& out) {
  if constexpr (std::same_as<M, std::string> || std::same_as<M, bool>) {
    out = v;
  } else if constexpr (Integer<M>) {
    if constexpr (std::is_signed_v<M>) {
      out = static_cast<std::int64_t>(v);
    } else {
      out = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (Float<M>) {
    if (!std::isfinite(v)) return unsupportedValue(static_cast<double>(v));
    out = static_cast<double>(v);
  } else if constexpr (IsOptional<M>::value) {
    if (!v) {
      out = nullptr;
      return base::Ok();
    }
    return encodeValue(*v, out);
  } else if constexpr (IsVector<M>::value) {
    out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    items.reserve(v.size());
    for (const auto& item : v) {
      if (auto got = encodeValue(item, items.emplace_back()); !got) return got;
    }
  } else if constexpr (IsStringMap<M>::value) {
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    for (const auto& [key, item] : v) {
      // Both maps order keys the same way, so each insert lands at the end.
      auto slot = members.emplace_hint(members.end(), key, nullptr);
      if (auto got = encodeValue(item, slot->second); !got) return got;
    }
  } else if constexpr (std::same_as<M, nlohmann::json>) {
    if (auto got = checkFinite(v); !got) return got;
    out = v;
  } else if constexpr (Record<M>) {
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    base::Result<void> result;
    std::apply(
        [&](const auto&... f) {
          (void)((result = [&]() -> base::Result<void> {
                   const auto& member = v.*(f.member);
                   if (f.omitEmpty && isEmpty(member)) return base::Ok();
                   auto slot = members.emplace(std::string(f.key), nullptr).first;
                   return encodeValue(member, slot->second);
                 }()) &&
                 ...);
        },
        M::fields());
    return result;
  } else {
    static_assert(kNoRule<M>, "record: member type has no JSON rule");
  }
  return base::Ok();
}

// ---- text ----

// True when key needs no escaping inside a JSON string.
constexpr bool plainKey(std::string_view key) {
  for (char c : key)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  return true;
}

// The positions of T's fields in ascending order of key, which is the order their members
// take in the written object.
template <class T>
constexpr auto sortedFieldOrder() {
  constexpr auto fields = T::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  std::array<std::string_view, n> keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.key...}; }, fields);
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

template <class M>
base::Result<void> writeValue(const M& v, std::string& out) {
  if constexpr (std::same_as<M, std::string>) {
    appendJSONString(out, v);
  } else if constexpr (std::same_as<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<M>) {
    if constexpr (std::is_signed_v<M>) {
      appendJSONInteger(out, static_cast<std::int64_t>(v));
    } else {
      appendJSONUnsigned(out, static_cast<std::uint64_t>(v));
    }
  } else if constexpr (Float<M>) {
    if (!std::isfinite(v)) return unsupportedValue(static_cast<double>(v));
    appendJSONNumber(out, static_cast<double>(v));
  } else if constexpr (IsOptional<M>::value) {
    if (!v) {
      out += "null";
      return base::Ok();
    }
    return writeValue(*v, out);
  } else if constexpr (IsVector<M>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      if (auto got = writeValue(item, out); !got) return got;
    }
    out += ']';
  } else if constexpr (IsStringMap<M>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      appendJSONString(out, key);
      out += ':';
      if (auto got = writeValue(item, out); !got) return got;
    }
    out += '}';
  } else if constexpr (std::same_as<M, nlohmann::json>) {
    if (auto got = checkFinite(v); !got) return got;
    appendJSON(out, v);
  } else if constexpr (Record<M>) {
    static constexpr auto kOrder = sortedFieldOrder<M>();
    static constexpr auto kFields = M::fields();
    out += '{';
    bool first = true;
    base::Result<void> result;
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (void)((result = [&]() -> base::Result<void> {
               const auto& f = std::get<kOrder[K]>(kFields);
               const auto& member = v.*(f.member);
               if (f.omitEmpty && isEmpty(member)) return base::Ok();
               static_assert(plainKey(std::get<kOrder[K]>(kFields).key),
                             "record: a key must be printable ASCII without quote, backslash, "
                             "<, > or &");
               out += first ? "\"" : ",\"";
               first = false;
               out += f.key;  // plain, so it is its own JSON text
               out += "\":";
               return writeValue(member, out);
             }()) &&
             ...);
    }
    (std::make_index_sequence<kOrder.size()>{});
    if (!result) return result;
    out += '}';
  } else {
    static_assert(kNoRule<M>, "record: member type has no JSON rule");
  }
  return base::Ok();
}

}  // namespace detail

// True when a record reaches itself through its members, directly or through other
// records. Such a record has no derived schema (schemaFor does not compile for it); its
// tool must give an explicit output schema. It still decodes and encodes.
template <Record T>
inline constexpr bool containsItself = detail::fieldsReachSeen<T, T>();

// The JSON Schema of T: {"type":"object","properties":{...},"required":[...],
// "additionalProperties":false}, properties in member order, "required" only when some
// member is required. Keys of each schema object come in the order type, description,
// maxLength, items, properties, required, propertyNames, additionalProperties. Derivation
// walks the field table, so derive once and keep the result.
template <Record T>
nlohmann::ordered_json schemaFor(const SchemaOptions& options = {}) {
  static_assert(!containsItself<T>,
                "record: a record that contains itself has no derived schema; give one explicitly");
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  detail::putRecordSchema<T>(s, {}, options);
  return s;
}

// Fills a T from a JSON object that already passed T's schema. Keys match member keys
// exactly, letter case included; unknown keys are ignored; absent and null members keep
// their default (std::nullopt, empty list or map). A value of the wrong kind or out of the
// member's range fails the way Go's decoder words it:
//   json: cannot unmarshal number 1e+30 into Go struct field QueryMetricsInput.limit of type int64
template <Record T>
base::Result<T> decode(const nlohmann::json& args) {
  T out{};
  detail::DecodeState st;
  if (auto got = detail::decodeValue(args, out, st); !got) return std::unexpected(got.error());
  return out;
}

// The JSON value of a record. nlohmann::json keeps object keys in ascending order at every
// depth. Optional members that are empty are left out; an empty list is written as [].
// Fails on a non-finite number: "json: unsupported value: NaN" (or +Inf, -Inf).
template <Record T>
base::Result<nlohmann::json> encode(const T& value) {
  nlohmann::json out;
  if (auto got = detail::encodeValue(value, out); !got) return std::unexpected(got.error());
  return out;
}

// The JSON text of a record, exactly as the text written from encode(value): keys in
// ascending order at every depth, empty optional members left out. Written straight from
// the record, without a JSON value in between. Fails as encode does.
template <Record T>
base::Result<void> appendText(std::string& out, const T& value) {
  return detail::writeValue(value, out);
}

template <Record T>
base::Result<std::string> encodeText(const T& value) {
  std::string out;
  if (auto got = detail::writeValue(value, out); !got) return std::unexpected(got.error());
  return out;
}

}  // namespace record
