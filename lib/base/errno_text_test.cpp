/*
 * Checks errnoText against the C library's lowered wording for common socket and file errors, and
 * lowerFirst on a capitalised word, an acronym, lower-case text, a single letter and the empty
 * string.
 */
#include "lib/base/errno_text.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrnoTextTest, LowerCaseWordsOfTheCLibrary) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {ECONNREFUSED, "connection refused"},
      {ECONNRESET, "connection reset by peer"},
      {EPIPE, "broken pipe"},
      {EADDRINUSE, "address already in use"},
      {EMFILE, "too many open files"},
  };
  // Streaming c.err into the expectation makes a failure name the errno value whose text differed.
  for (const Case& c : cases) EXPECT_EQ(errnoText(c.err), c.want) << c.err;
}

TEST(ErrnoTextTest, LowerFirstKeepsAcronyms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Connection refused", "connection refused"},
      {"RFS specific error", "RFS specific error"},
      {"already lower", "already lower"},
      {"X", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerFirst(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
