#pragma once

#include <gmock/gmock.h>

#include "lib/base/error.hpp"

namespace testutil {

// Matches a Result that holds a value matching m.
MATCHER_P(IsOkAnd, m, "is ok and holds a matching value") {
  if (!arg.has_value()) {
    *result_listener << "which failed with \"" << arg.error().text << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

// Matches a Result that failed with an error text matching m (a string or a matcher).
MATCHER_P(HasError, m, "fails with text that " + ::testing::DescribeMatcher<std::string>(m)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(m, arg.error().text, result_listener);
}

// Matches a Result that succeeded.
MATCHER(IsOk, "is ok") {
  if (!arg.has_value()) *result_listener << "which failed with \"" << arg.error().text << "\"";
  return arg.has_value();
}

}  // namespace testutil
