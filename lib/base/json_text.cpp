#include "lib/base/json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

#if defined(__SSE2__)
// A bit for each of the 16 bytes at p that cannot stand for itself: control characters,
// non-ASCII bytes (which may start a rune to replace), quote, backslash and with escapeHTML
// "<", ">" and "&". Answers are mostly long runs of plain bytes, which this skips 16 at a
// time.
inline unsigned specialBytes(const char* p, bool escapeHTML) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes from 0x80 up are negative, so they count as below 0x20 too.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (escapeHTML) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Writes the escaped form of s[i..] up to at least end into w; returns the new end of w.
// Needs room for 6 bytes per input byte, plus 18 for a rune that crosses end.
char* escapeBlock(char* w, std::string_view s, std::size_t& i, std::size_t end, bool escapeHTML) {
  const bool* plain = escapeHTML ? kPlainHTML.plain : kPlain.plain;
  while (i < end) {
#if defined(__SSE2__)
    if (i + 16 <= end) {
      // Copy all 16 bytes at once, then keep those before the first one that needs care.
      std::memcpy(w, s.data() + i, 16);
      unsigned special = specialBytes(s.data() + i, escapeHTML);
      if (special == 0) {
        w += 16;
        i += 16;
        continue;
      }
      // Quotes and backslashes, dense in texts that hold JSON, are escaped within the block;
      // the block is copied from a padded buffer so that each run is one fixed-size copy.
      char block[32];
      std::memcpy(block, s.data() + i, 16);
      std::memset(block + 16, 0, 16);
      unsigned from = 0;
      while (special != 0) {
        const auto at = static_cast<unsigned>(__builtin_ctz(special));
        const char c = block[at];
        if (c != '"' && c != '\\') break;
        std::memcpy(w, block + from, 16);
        w += at - from;
        *w++ = '\\';
        *w++ = c;
        from = at + 1;
        special &= special - 1;
      }
      if (special == 0) {
        std::memcpy(w, block + from, 16);
        w += 16 - from;
        i += 16;
        continue;
      }
      const auto at = static_cast<unsigned>(__builtin_ctz(special));
      std::memcpy(w, block + from, 16);
      w += at - from;
      i += at;
    }
#endif
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      *w++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      *w++ = '\\';
      switch (c) {
        case '"':
          *w++ = '"';
          break;
        case '\\':
          *w++ = '\\';
          break;
        case '\n':
          *w++ = 'n';
          break;
        case '\r':
          *w++ = 'r';
          break;
        case '\t':
          *w++ = 't';
          break;
        case '\b':
          *w++ = 'b';
          break;
        case '\f':
          *w++ = 'f';
          break;
        default:
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          *w++ = kHex[c >> 4];
          *w++ = kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t r = base::decodeRune(s, i, len);
    if ((r == 0xFFFD && len == 1) || r == 0x2028 || r == 0x2029) {
      const char* text = r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd";
      std::memcpy(w, text, 6);
      w += 6;
    } else {
      std::memcpy(w, s.data() + i, len);
      w += len;
    }
    i += len;
  }
  return w;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  // Written in blocks straight into the string's storage, with room for the worst case of
  // each block, so a large text costs neither a call per escape nor a worst-case buffer.
  constexpr std::size_t kBlock = 16 * 1024;
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t end = std::min(s.size(), i + kBlock);
    const std::size_t at = out.size();
    const std::size_t room = at + (end - i) * 6 + 18;
    // resize_and_overwrite would make the capacity exactly room, and the next block copy the
    // whole string again; grow by doubling instead.
    if (room > out.capacity()) out.reserve(std::max(room, out.capacity() * 2));
    out.resize_and_overwrite(room, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(escapeBlock(buf + at, s, i, end, escapeHTML) - buf);
    });
  }
  out += '"';
}

}  // namespace base
