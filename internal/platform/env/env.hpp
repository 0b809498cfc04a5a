#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/base/error.hpp"

namespace tapwire::env {

// Uint32 reads the environment variable `name` as a base-10 unsigned 32-bit integer.
// Unset and empty both give def. Anything but plain decimal digits (no sign, space or
// prefix; leading zeros are fine) up to 4294967295 fails with
// `invalid value "<raw>": must be a non-negative integer`.
// It reads the process environment, so call it at start-up, before threads begin.
base::Result<std::uint32_t> Uint32(std::string_view name, std::uint32_t def);

// Uint64 is Uint32 for values up to 18446744073709551615.
base::Result<std::uint64_t> Uint64(std::string_view name, std::uint64_t def);

// Duration reads `name` as a duration in the form operators know from Prometheus and Go:
// one or more decimal numbers with a unit each ("150s", "1m30s", "8h", "500ms", "1.5h"), or
// a bare "0". Units: ns, us, µs, ms, s, m, h. Unset and empty give def. Anything else, a
// negative value or one beyond about 292 years fails with
// `invalid value "<raw>": must be a duration such as "90s", "2m" or "0"`.
base::Result<std::chrono::nanoseconds> Duration(std::string_view name,
                                                std::chrono::nanoseconds def);

// ParseDuration is the parser behind Duration.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tapwire::env
