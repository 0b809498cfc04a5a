#include "lib/base/json_text.hpp"

#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/quote.hpp"

namespace base {
namespace {

// One byte at a time, the plain reading of the escaping rules.
std::string reference(std::string_view s, bool escapeHTML) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = 1;
      const char32_t r = decodeRune(s, i, len);
      if (r == 0xFFFD && len == 1)
        out += "\\ufffd";
      else if (r == 0x2028 || r == 0x2029)
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      else
        out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (c == '"' || c == '\\')
      out += {'\\', static_cast<char>(c)};
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\b')
      out += "\\b";
    else if (c == '\f')
      out += "\\f";
    else if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&')))
      out += std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
    else
      out += static_cast<char>(c);
    ++i;
  }
  return out + '"';
}

// Long runs are scanned many bytes at a time and written in blocks: every special byte must be
// found wherever it falls in a run, and a rune must survive a block's end.
TEST(AppendJSONStringTest, AgreesWithTheByteByByteRules) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "<",
                                  ">",
                                  "&",
                                  "\n",
                                  "\x01",
                                  "\x7f",
                                  "\xff",
                                  "é",
                                  "\xe2\x80\xa8",
                                  "\xe2\x80\xa9",
                                  "\xf0\x9f\x93\x9e",
                                  "\xe2\x80"};
  for (const std::string& special : specials) {
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string s = std::string(before, 'a') + special + std::string(37 - before % 37, 'b');
      for (bool html : {true, false}) {
        SCOPED_TRACE(s);
        std::string got = "x";
        appendJSONString(got, s, html);
        EXPECT_EQ(got, "x" + reference(s, html));
      }
    }
  }
  // Runes across the 16 KiB block boundary, in a text that grows the output several times.
  for (std::size_t at = 16'380; at < 16'388; ++at) {
    std::string s(40'000, 'q');
    s.replace(at, 4, "\xf0\x9f\x93\x9e");
    s[at + 9] = '"';
    std::string got;
    appendJSONString(got, s, true);
    EXPECT_EQ(got, reference(s, true)) << "rune at " << at;
  }
}

// Texts that hold JSON have a quote every few bytes; several specials share each block.
TEST(AppendJSONStringTest, DenseSpecialsAgreeWithTheByteByByteRules) {
  const std::string alphabet[] = {"\"",       "\\",           "a",   "b", ":", "<", "\n", "\x01",
                                  "\xc3\xa9", "\xe2\x80\xa8", "\xff"};
  std::mt19937 rng(11);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const std::size_t len = rng() % 90;
    while (s.size() < len) s += alphabet[rng() % (n % 2 == 0 ? 5 : std::size(alphabet))];
    for (bool html : {true, false}) {
      std::string got = "x";
      appendJSONString(got, s, html);
      ASSERT_EQ(got, "x" + reference(s, html)) << testing::PrintToString(s);
    }
  }
}

}  // namespace
}  // namespace base
