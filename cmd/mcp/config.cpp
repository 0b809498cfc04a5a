#include "cmd/mcp/config.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cmd/mcp/settings.hpp"
#include "internal/platform/auth/token.hpp"
#include "lib/base/quote.hpp"

namespace tapwire {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

base::Result<std::vector<httpclient::Header>> parseHeaders(std::string_view setting,
                                                           std::string_view text) {
  const std::string name(setting);
  std::vector<httpclient::Header> out;
  // Blank means none, as an unset variable does.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  // The same bound as a file of them: a few kB is all any set of headers needs.
  if (text.size() > auth::kMaxCredentialFileBytes)
    return base::fail(name + ": longer than " + std::to_string(auth::kMaxCredentialFileBytes) +
                      " bytes");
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
    // Header names ignore case: two spellings of one name would send it twice.
    for (const auto& seen : out)
      if (seen.name.size() == header.size() &&
          std::equal(seen.name.begin(), seen.name.end(), header.begin(),
                     [](char a, char b) { return lower(a) == lower(b); }))
        return base::fail(name + ": header " + base::quote(header) + " is given twice (as " +
                          base::quote(seen.name) + ")");
    out.push_back({header, v.get<std::string>()});
  }
  return out;
}

config loadConfig() {
  config cfg{};
  for (const Setting& s : allSettings()) s.read(s, cfg);
  if (cfg.authMetrics && !cfg.authToken && cfg.authTokenFile.empty() && cfg.invalid.empty())
    cfg.invalid =
        "MCP_AUTH_METRICS is true but neither MCP_AUTH_TOKEN nor MCP_AUTH_TOKEN_FILE is set: "
        "/metrics would stay open";
  return cfg;
}

}  // namespace tapwire
