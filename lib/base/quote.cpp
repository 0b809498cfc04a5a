/*
 * Quotes and clips text for error messages in the style of Go's %q. decodeRune reads one UTF-8
 * rune and reports an invalid byte as 0xFFFD of length 1; appendQuoted walks the string with it
 * and picks each rune's escape using isPrintRune. quoteArg and clipArg cut long values at a rune
 * boundary found by runePrefix, then add an ellipsis and the full byte count.
 */
#include "lib/base/quote.hpp"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low digits*4 bits of r as lower-case hex, most significant first: r 0x7F with 2
// digits gives "7f".
void appendHex(std::string& out, char32_t r, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// The length of the longest prefix of s of whole runes within limit bytes. Bytes that are
// not valid UTF-8 count as runes of one byte, as quote writes them.
std::size_t runePrefix(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    decodeRune(s, i, len);
    // A rune that would end past limit stops the scan, so i is a rune boundary no greater than
    // limit.
    if (i + len > limit) break;
    i += len;
  }
  return i;
}

// "…" and the whole length, after a cut value.
void appendCutTail(std::string& out, std::size_t size, bool quoted) {
  out += "\u2026";
  if (quoted) out += '"';
  out += " (" + std::to_string(size) + " bytes)";
}

}  // namespace

char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t r = 0;
  char32_t min = 0;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx need 1 to 3 continuation bytes; min is the smallest
  // code point that length may carry, so overlong forms fail the check below.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The last continuation byte sits at i + need, so it must lie before s.size().
  if (i + static_cast<std::size_t>(need) >= s.size()) return 0xFFFD;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  // 0xC0 0x80 decodes to 0, below min 0x80, so it gives 0xFFFD with len still 1.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = static_cast<std::size_t>(need) + 1;
  return r;
}

bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;  // separators and format characters
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  // Catches code points ending in FFFE or FFFF in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;                        // noncharacters
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t r = decodeRune(s, i, len);
    // Only an invalid byte becomes \xNN; a literal U+FFFD in the input decodes with len 3 and
    // takes the switch.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += len;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string quoteArg(std::string_view s) {
  if (s.size() <= kArgQuoteBytes) return quote(s);
  // pop_back drops the closing quote so the ellipsis lands inside; appendCutTail then writes the
  // quote back.
  std::string out = quote(s.substr(0, runePrefix(s, kArgQuoteBytes)));
  out.pop_back();
  appendCutTail(out, s.size(), true);
  return out;
}

std::string clipArg(std::string_view s) {
  if (s.size() <= kArgQuoteBytes) return std::string(s);
  std::string out(s.substr(0, runePrefix(s, kArgQuoteBytes)));
  appendCutTail(out, s.size(), false);
  return out;
}

}  // namespace base
