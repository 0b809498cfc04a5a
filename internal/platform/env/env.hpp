#pragma once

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

}  // namespace tapwire::env
