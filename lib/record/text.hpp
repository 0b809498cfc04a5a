#pragma once

// JSON text written straight from values, the way Go's encoding/json writes a generic value:
// compact; object keys in ascending byte order at every depth; "<", ">", "&", U+2028 and
// U+2029 escaped; invalid UTF-8 replaced by U+FFFD; floats in the shortest form that reads
// back ("5" for 5.0, "1e+21" from 1e21 up, "1e-7" below 1e-6).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace record {

void appendJSONString(std::string& out, std::string_view s);
// A non-finite number is written as null; callers that must refuse it check first.
void appendJSONNumber(std::string& out, double v);
void appendJSONInteger(std::string& out, std::int64_t v);
void appendJSONUnsigned(std::string& out, std::uint64_t v);
// Object keys come out in the value's own order: sorted for nlohmann::json, insertion order
// for ordered_json. Nesting of any depth takes no stack.
void appendJSON(std::string& out, const nlohmann::json& value);
void appendJSON(std::string& out, const nlohmann::ordered_json& value);
// The same, as text of its own.
std::string writeJSON(const nlohmann::json& value);
std::string writeJSON(const nlohmann::ordered_json& value);

}  // namespace record
