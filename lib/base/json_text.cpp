#include "lib/base/json_text.hpp"

#include "lib/base/quote.hpp"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves inside a JSON string; answers are mostly such bytes, so
// one table look-up per byte is the common path.
struct plainBytes {
  bool plain[256] = {};
  constexpr explicit plainBytes(bool escapeHTML) {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = plain[static_cast<unsigned char>('\\')] = false;
    if (escapeHTML) {
      plain[static_cast<unsigned char>('<')] = plain[static_cast<unsigned char>('>')] = false;
      plain[static_cast<unsigned char>('&')] = false;
    }
  }
};
constexpr plainBytes kPlain{false};
constexpr plainBytes kPlainHTML{true};

}  // namespace

void appendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  const bool* plain = escapeHTML ? kPlainHTML.plain : kPlain.plain;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t r = base::decodeRune(s, i, len);
    if ((r == 0xFFFD && len == 1) || r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

}  // namespace base
