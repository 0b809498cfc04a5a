#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace base {

// Error is the one error value of the code base: a text that already carries every
// prefix its callers added. Nothing throws across a layer; failures travel as Result.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// Ok is the value of a Result<void> that succeeded: `return base::Ok();`.
inline Result<void> Ok() { return {}; }

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

// Prefixes the label of the operation that failed and keeps the cause's text whole.
inline std::unexpected<Error> wrap(std::string_view label, const Error& cause) {
  return std::unexpected(Error{std::string(label) + ": " + cause.text});
}

}  // namespace base
