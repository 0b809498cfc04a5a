/*
 * Reads settings from environment variables: unsigned integers through unsignedSetting and
 * durations through ParseDuration. An unset or empty variable yields the caller's default; any
 * other value must parse completely or the call returns a failure that quotes the text. Nothing is
 * cached, so each call reads the environment again.
 */
#include "internal/platform/env/env.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "lib/base/quote.hpp"

namespace tapwire::env {

namespace {

template <class T>
base::Result<T> unsignedSetting(std::string_view name, T def) {
  const char* raw = std::getenv(std::string(name).c_str());
  // An empty value counts as unset and gives def, so a variable set to nothing behaves like no
  // variable.
  if (raw == nullptr || *raw == '\0') return def;
  const std::string_view text(raw);
  // from_chars alone would stop at the first non-digit and call the prefix a success.
  const bool digitsOnly = text.find_first_not_of("0123456789") == std::string_view::npos;
  T value = 0;
  if (digitsOnly) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  // Reached for a sign, space or other non-digit ("+5", " 5") and for a number T cannot hold: for
  // uint32_t, "4294967296" makes from_chars report out of range.
  return base::fail("invalid value " + base::quote(text) + ": must be a non-negative integer");
}

}  // namespace

base::Result<std::uint32_t> Uint32(std::string_view name, std::uint32_t def) {
  return unsignedSetting<std::uint32_t>(name, def);
}

base::Result<std::uint64_t> Uint64(std::string_view name, std::uint64_t def) {
  return unsignedSetting<std::uint64_t>(name, def);
}

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return base::fail("invalid value " + base::quote(text) +
                      ": must be a duration such as \"90s\", \"2m\" or \"0\"");
  };
  // A bare "0" is the only number accepted without a unit; "90" alone fails at the unit lookup.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad();
  struct Unit {
    std::string_view name;
    double ns;
  };
  // Longer names first, so "ms" is not read as "m" followed by junk.
  static constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"ms", 1e6},
                                    {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && ((rest[i] >= '0' && rest[i] <= '9') || rest[i] == '.')) ++i;
    // Each segment must start with a digit or dot, so a sign or a leading unit ("-5s", "s") fails
    // here.
    if (i == 0 || rest.substr(0, i) == ".") return bad();
    double number = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + i, number);
    if (ec != std::errc() || end != rest.data() + i) return bad();
    rest.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    if (unit == nullptr) return bad();
    rest.remove_prefix(unit->name.size());
    // Segments add up: "1m30s" gives 60e9 + 30e9 = 9e10 ns, and "1.5h" gives 5.4e12 ns.
    total += number * unit->ns;
  }
  // Keeps the total below the largest int64 value (about 9.22e18) so the cast below stays in
  // range; the cast also drops fractions of a nanosecond, so "1.5ns" gives 1.
  if (!(total < 9.2e18)) return bad();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

base::Result<std::chrono::nanoseconds> Duration(std::string_view name,
                                                std::chrono::nanoseconds def) {
  const char* raw = std::getenv(std::string(name).c_str());
  // Unset or empty gives def as in unsignedSetting; anything else goes to ParseDuration, whose
  // error quotes the value but not the variable name.
  if (raw == nullptr || *raw == '\0') return def;
  return ParseDuration(raw);
}

}  // namespace tapwire::env
