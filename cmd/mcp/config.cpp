#include "cmd/mcp/config.hpp"

#include <nlohmann/json.hpp>

#include "cmd/mcp/settings.hpp"
#include "lib/base/quote.hpp"

namespace tapwire {

base::Result<std::vector<httpclient::Header>> parseHeaders(std::string_view setting,
                                                           std::string_view text) {
  const std::string name(setting);
  std::vector<httpclient::Header> out;
  // Blank means none, as an unset variable does.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  // Parsed without exceptions, whose texts would quote the value.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return base::fail(name + ": not valid JSON");
  if (!value.is_object())
    return base::fail(name + ": must be a JSON object of header names to text values");
  for (const auto& [header, v] : value.items()) {
    if (!v.is_string())
      return base::fail(name + ": the value of header " + base::quote(header) + " is not a string");
    if (std::string fault = httpclient::headerFault(header, v.get_ref<const std::string&>());
        !fault.empty())
      return base::fail(name + ": " + fault);
    out.push_back({header, v.get<std::string>()});
  }
  return out;
}

config loadConfig() {
  config cfg{};
  for (const Setting& s : allSettings()) s.read(s, cfg);
  return cfg;
}

}  // namespace tapwire
