#include "lib/base/quote.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Größe €", "\"Größe €\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(QuoteArgTest, KeepsAtMostOneKiBOfWholeRunes) {
  const std::string a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
  struct Case {
    std::string name;
    std::string in;
    std::string quoted;  // quoteArg
    std::string bare;    // clipArg
  };
  const Case cases[] = {
      {"short", "a\"b", R"("a\"b")", "a\"b"},
      {"exactly the limit", a1024, '"' + a1024 + '"', a1024},
      {"one byte over", a1024 + "b", '"' + a1024 + "\u2026\" (1025 bytes)",
       a1024 + "\u2026 (1025 bytes)"},
      {"a mebibyte", std::string(1 << 20, 'a'), '"' + a1024 + "\u2026\" (1048576 bytes)",
       a1024 + "\u2026 (1048576 bytes)"},
      // A rune that would cross the limit is left out whole.
      {"two-byte rune across", a1023 + "\u00e9", '"' + a1023 + "\u2026\" (1025 bytes)",
       a1023 + "\u2026 (1025 bytes)"},
      {"three-byte rune across", a1022 + "\u20ac" + "b", '"' + a1022 + "\u2026\" (1026 bytes)",
       a1022 + "\u2026 (1026 bytes)"},
      {"rune ending at the limit", a1022 + "\u00e9" + "b",
       '"' + a1022 + "\u00e9\u2026\" (1025 bytes)", a1022 + "\u00e9\u2026 (1025 bytes)"},
      // Invalid bytes count one each and are escaped as quote escapes them.
      {"invalid bytes", a1023 + "\xff\xff", '"' + a1023 + "\\xff\u2026\" (1025 bytes)",
       a1023 + "\xff\u2026 (1025 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteArg(c.in), c.quoted);
    EXPECT_EQ(clipArg(c.in), c.bare);
  }
  // The escaped form may be longer than the bytes kept, but no more bytes are kept.
  std::string escaped;
  for (int i = 0; i < 1024; ++i) escaped += "\\n";
  EXPECT_EQ(quoteArg(std::string(2000, '\n')), '"' + escaped + "\u2026\" (2000 bytes)");
}

}  // namespace
}  // namespace base
