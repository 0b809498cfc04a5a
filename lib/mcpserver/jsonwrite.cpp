/*
 * Each mcpserver JSON writer passes its arguments straight to the same-named function in record.
 * writeJSON starts from an empty string and appends the whole value to it.
 */
#include "lib/mcpserver/jsonwrite.hpp"

#include "lib/record/text.hpp"

namespace mcpserver {

void appendJSONString(std::string& out, std::string_view s) { record::appendJSONString(out, s); }
void appendJSONNumber(std::string& out, double v) { record::appendJSONNumber(out, v); }
void appendJSON(std::string& out, const nlohmann::json& value) { record::appendJSON(out, value); }
void appendJSON(std::string& out, const nlohmann::ordered_json& value) {
  record::appendJSON(out, value);
}

std::string writeJSON(const nlohmann::json& value) {
  std::string out;
  record::appendJSON(out, value);
  return out;
}

std::string writeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  record::appendJSON(out, value);
  return out;
}

}  // namespace mcpserver
