#pragma once

// Test support for the quick pass over an answer: the slow scan its container ends are checked
// against. Shared by the unit tests and the fuzz target.

#include <cstddef>
#include <string_view>

namespace tapwire::jaegerclient {

// The end of the container at text[at], one byte at a time.
inline std::size_t skipContainerSlowly(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace tapwire::jaegerclient
