#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcpserver {

// Writes JSON the way Go's encoding/json does, which is what MCP clients of this server
// have always seen: compact; "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8
// replaced by U+FFFD instead of failing; floats in the shortest form that reads back
// ("5" for 5.0, "1e+21" from 1e21 up, "1e-7" below 1e-6). Object keys come out in the
// value's own order: sorted for nlohmann::json, insertion order for ordered_json.
void appendJSON(std::string& out, const nlohmann::json& value);
void appendJSON(std::string& out, const nlohmann::ordered_json& value);
void appendJSONString(std::string& out, std::string_view s);
void appendJSONNumber(std::string& out, double v);

std::string writeJSON(const nlohmann::json& value);
std::string writeJSON(const nlohmann::ordered_json& value);

}  // namespace mcpserver
