#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends s as a JSON string the way Go's encoding/json writes it: control characters,
// U+2028 and U+2029 escaped; invalid UTF-8 replaced by U+FFFD, so the output is always valid
// JSON whatever bytes a store or client sent. With escapeHTML, "<", ">" and "&" become
// \u003c, \u003e and \u0026 as in MCP answers; log lines leave them as they are.
void appendJSONString(std::string& out, std::string_view s, bool escapeHTML);

}  // namespace base
