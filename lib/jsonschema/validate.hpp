#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"

namespace jsonschema {

// Checks value against schema and reports the first rule it breaks. The schema may use
// "type" (one name or a list of names among "null", "object", "array", "string", "integer",
// "number", "boolean"), "properties", "required", "additionalProperties" (false or a
// schema), "propertyNames", "items" and "maxLength" (in characters, that is code points);
// other keywords are ignored. "number" also accepts integers, and a number with no
// fractional part is an integer (5.0 is).
//
// The message names the failing place, "root" or a path such as "/tags/0", then the rule:
//   validating root: required: missing properties: ["query" "start"]
//   validating /limit: type: 5.5 has type "number", want "integer"
//   validating /time: type: 5 has type "integer", want one of "null, string"
//   validating root: unexpected additional properties ["Query"]
//   validating /tapwire: maxLength: "aaaa…" (5000 bytes) is 5000 characters long, want at most 1024
//   validating /tags: propertyNames: maxLength: "kkk…" (2000 bytes) is 2000 characters long, …
// At each value the type is checked first, then a string's length, then an object's required
// members, the names of its members, each property in schema order, then the members the
// schema does not name. Values and keys come from the
// caller, so the message shows at most a kilobyte of each (base::clipArg, base::quoteArg)
// and a list of unexpected keys stops after about a kilobyte with "…] (N properties)".
//
// Pure function; safe to call concurrently.
base::Result<void> validate(const nlohmann::ordered_json& schema, const nlohmann::json& value);

// Writes a JSON value the way Go's %v prints the same value decoded into interface{}:
// strings bare, numbers as float64 (5, 5.5, 1e+06, 1e-05), <nil> for null,
// [a b] for arrays and map[k1:v1 k2:v2] for objects, keys in ascending order.
std::string formatValue(const nlohmann::json& value);

}  // namespace jsonschema
