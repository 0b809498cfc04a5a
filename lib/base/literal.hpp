#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace base {

// s against a fixed text, such as a member name of a decoded answer. The length known at
// compile time lets the comparison compile to a few instructions rather than a call, which
// counts where it runs for every member of a large answer.
template <std::size_t N>
bool isLiteral(std::string_view s, const char (&literal)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

}  // namespace base
