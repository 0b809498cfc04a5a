#include "internal/platform/jaegerclient/split.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include <emmintrin.h>

namespace tapwire::jaegerclient {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// One bit per byte of a 64-byte block.
struct blockMasks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t open = 0;   // { or [
  std::uint64_t close = 0;  // } or ]
};

[[gnu::always_inline]] inline std::uint64_t bitsOf(__m128i eq, int shift) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(eq))) << shift;
}

[[gnu::always_inline]] inline blockMasks classify(const char* p) {
  // '[' and '{' differ only in bit 0x20, as do ']' and '}': one comparison finds both.
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  blockMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i folded = _mm_or_si128(v, bit5);
    m.quote |= bitsOf(_mm_cmpeq_epi8(v, quote), 16 * i);
    m.backslash |= bitsOf(_mm_cmpeq_epi8(v, backslash), 16 * i);
    m.open |= bitsOf(_mm_cmpeq_epi8(folded, open), 16 * i);
    m.close |= bitsOf(_mm_cmpeq_epi8(folded, close), 16 * i);
  }
  return m;
}

// Each bit set when an odd number of bits at or below it are set in x.
[[gnu::always_inline]] inline std::uint64_t prefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Tracks, block by block, which bytes lie inside strings.
class stringTracker {
 public:
  // The bytes of this block inside a string: its opening quote included, its closing one not.
  [[gnu::always_inline]] std::uint64_t inside(const blockMasks& m) {
    const std::uint64_t quotes = m.quote & ~escaped(m.backslash);
    const std::uint64_t in = prefixXor(quotes) ^ inString_;
    inString_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(in) >> 63);
    return in;
  }

 private:
  // The bytes that follow an odd run of backslashes. A run that crosses into the next block
  // escapes that block's first byte.
  [[gnu::always_inline]] std::uint64_t escaped(std::uint64_t backslash) {
    if (backslash == 0) {
      const std::uint64_t e = carry_;
      carry_ = 0;
      return e;
    }
    backslash &= ~carry_;  // an escaped backslash escapes nothing
    const std::uint64_t followsEscape = backslash << 1 | carry_;
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    // Adding a run's start to the run carries past its end; runs of odd length starting on
    // odd bits and runs starting on even bits then differ in the bit after the run.
    const std::uint64_t oddStarts = backslash & ~kEven & ~followsEscape;
    std::uint64_t evenRuns = 0;
    carry_ = __builtin_add_overflow(oddStarts, backslash, &evenRuns) ? 1 : 0;
    const std::uint64_t invert = evenRuns << 1;
    return (kEven ^ invert) & followsEscape;
  }

  std::uint64_t carry_ = 0;
  std::uint64_t inString_ = 0;
};

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skipSpace(std::string_view s, std::size_t at) {
  while (at < s.size() && space(s[at])) ++at;
  return at;
}

}  // namespace

// Built twice, the CPU picking at load time: without the popcnt instruction a bit count is a
// library call, which costs this loop a sixth of its time. Defined ahead of its callers here:
// clang takes the clones attribute only before a function's first use.
__attribute__((target_clones("popcnt", "default"))) std::size_t skipContainer(std::string_view text,
                                                                              std::size_t at) {
  stringTracker strings;
  std::size_t depth = 0;
  alignas(16) char tail[64];
  for (std::size_t pos = at; pos < text.size(); pos += 64) {
    const char* block = text.data() + pos;
    if (text.size() - pos < 64) {
      // The last bytes, padded with spaces, which change nothing.
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, text.size() - pos);
      block = tail;
    }
    const blockMasks m = classify(block);
    const std::uint64_t in = strings.inside(m);
    const std::uint64_t opens = m.open & ~in;
    const std::uint64_t closes = m.close & ~in;
    const auto closing = static_cast<std::size_t>(std::popcount(closes));
    if (depth > closing) {
      // The depth cannot reach zero within this block.
      depth = depth + static_cast<std::size_t>(std::popcount(opens)) - closing;
      continue;
    }
    for (std::uint64_t all = opens | closes; all != 0; all &= all - 1) {
      const std::uint64_t bit = all & -all;
      if ((opens & bit) != 0) {
        ++depth;
      } else if (--depth == 0) {
        return pos + static_cast<std::size_t>(std::countr_zero(all)) + 1;
      }
    }
  }
  return npos;
}

namespace {

// One past the closing quote of the string at s[at].
std::size_t skipString(std::string_view s, std::size_t at) {
  std::size_t pos = at + 1;
  for (;;) {
    const void* q = std::memchr(s.data() + pos, '"', s.size() - pos);
    if (q == nullptr) return npos;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - s.data());
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && s[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    pos = quote + 1;
  }
}

// One past the value at s[at]: containers and strings by their brackets and quotes, anything
// else up to the next delimiter.
std::size_t skipValue(std::string_view s, std::size_t at) {
  if (at >= s.size()) return npos;
  const char c = s[at];
  if (c == '{' || c == '[') return skipContainer(s, at);
  if (c == '"') return skipString(s, at);
  std::size_t pos = at;
  while (pos < s.size() && !space(s[pos]) && s[pos] != ',' && s[pos] != '}' && s[pos] != ']') ++pos;
  return pos == at ? npos : pos;
}

// The items of the list at s[at] into out; one past the list, or npos when an item is not a
// trace object or null.
std::size_t splitList(std::string_view s, std::size_t at, std::vector<TextRange>& out) {
  std::size_t pos = skipSpace(s, at + 1);
  if (pos < s.size() && s[pos] == ']') return pos + 1;
  for (;;) {
    if (pos >= s.size()) return npos;
    if (s[pos] == '{') {
      const std::size_t end = skipContainer(s, pos);
      if (end == npos) return npos;
      out.emplace_back(pos, end);
      pos = end;
    } else if (s.substr(pos, 4) == "null") {
      pos += 4;
    } else {
      return npos;
    }
    pos = skipSpace(s, pos);
    if (pos >= s.size()) return npos;
    if (s[pos] == ']') return pos + 1;
    if (s[pos] != ',') return npos;
    pos = skipSpace(s, pos + 1);
  }
}

}  // namespace

std::optional<std::vector<TextRange>> findTraceTexts(std::string_view body) {
  std::size_t pos = skipSpace(body, 0);
  if (pos >= body.size() || body[pos] != '{') return std::nullopt;
  pos = skipSpace(body, pos + 1);
  std::optional<std::vector<TextRange>> items;
  if (pos < body.size() && body[pos] == '}') return std::vector<TextRange>{};
  for (;;) {
    if (pos >= body.size() || body[pos] != '"') return std::nullopt;
    const std::size_t keyEnd = skipString(body, pos);
    if (keyEnd == npos) return std::nullopt;
    const std::string_view key = body.substr(pos + 1, keyEnd - pos - 2);
    // An escaped name may spell "data" too; only a full reading can tell.
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    pos = skipSpace(body, keyEnd);
    if (pos >= body.size() || body[pos] != ':') return std::nullopt;
    pos = skipSpace(body, pos + 1);
    if (key == "data") {
      // With two lists the last one counts, and only a full reading can hand that over.
      if (items) return std::nullopt;
      items.emplace();
      pos = pos < body.size() && body[pos] == '[' ? splitList(body, pos, *items)
                                                  : skipValue(body, pos);
    } else {
      pos = skipValue(body, pos);
    }
    if (pos == npos) return std::nullopt;
    pos = skipSpace(body, pos);
    if (pos >= body.size()) return std::nullopt;
    if (body[pos] == '}') break;
    if (body[pos] != ',') return std::nullopt;
    pos = skipSpace(body, pos + 1);
  }
  if (!items) items.emplace();
  return items;
}

}  // namespace tapwire::jaegerclient
