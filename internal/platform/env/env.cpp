#include "internal/platform/env/env.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "lib/base/quote.hpp"

namespace tapwire::env {

base::Result<std::uint32_t> Uint32(std::string_view name, std::uint32_t def) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr || *raw == '\0') return def;
  const std::string_view text(raw);
  // from_chars alone would stop at the first non-digit and call the prefix a success.
  const bool digitsOnly = text.find_first_not_of("0123456789") == std::string_view::npos;
  std::uint32_t value = 0;
  if (digitsOnly) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return base::fail("invalid value " + base::quote(text) + ": must be a non-negative integer");
}

}  // namespace tapwire::env
