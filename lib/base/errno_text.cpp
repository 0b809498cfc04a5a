/*
 * The C library's text for an errno value, its first letter lowered unless an acronym starts it.
 */
#include "lib/base/errno_text.hpp"

#include <cstring>

namespace base {

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

std::string lowerFirst(std::string_view message) {
  std::string text(message);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // A lone capital such as "X" is lowered too, since there is no second letter.
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1])))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace base
