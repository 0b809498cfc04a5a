/*
 * Builds the Go-worded failure messages and number text that the record templates use.
 * unmarshalError assembles a decode failure from the DecodeState path, and kindWord and numberText
 * supply what was found. checkFinite walks a JSON value so that encoding refuses NaN and
 * infinities through unsupportedValue.
 */
#include "lib/record/record.hpp"

#include <charconv>

namespace record::detail {

std::unexpected<base::Error> unmarshalError(const DecodeState& st, std::string_view what,
                                            const std::string& type) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  // An empty path means the top value itself failed, e.g. a string given for a whole record reads
  // "into Go value of type QueryMetricsInput".
  if (st.fieldPath.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += st.structName;
    for (std::string_view key : st.fieldPath) {
      text += '.';
      text += key;
    }
    text += " of type ";
  }
  text += type;
  return base::fail(std::move(text));
}

std::string_view kindWord(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "number";
}

std::string numberText(double d) {
  // Go's encoder writes plain digits between 1e-6 and 1e21 and an exponent outside, with
  // a negative exponent cut to its significant digits (1e-7, not 1e-07).
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[400];  // the fixed form of 1e21 and of 1e-6 with 17 digits fit easily
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  const std::size_t n = text.size();
  // to_chars writes 1e-7 as 1e-07, and dropping the '0' before the last digit gives 1e-7; 1e+30
  // and 1e-100 fail the test and stay as they are.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

std::string numberText(const nlohmann::json& v) {
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values, which may exceed int64.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return numberText(v.get<double>());
}

std::unexpected<base::Error> unsupportedValue(double d) {
  // NaN is tested first, since d > 0 is false for it.
  const char* text = std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  return base::fail(std::string("json: unsupported value: ") + text);
}

base::Result<void> checkFinite(const nlohmann::json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return unsupportedValue(d);
  } else if (v.is_structured()) {
    for (const nlohmann::json& item : v) {
      if (auto got = checkFinite(item); !got) return got;
    }
  }
  return base::Ok();
}

}  // namespace record::detail
