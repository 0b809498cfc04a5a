#include "internal/platform/promclient/plain.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "lib/base/literal.hpp"

namespace tapwire::promclient {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A reader of the plain form. Each step returns false at the first byte it does not expect;
// nothing it reads is kept then.
class plainReader {
 public:
  plainReader(const char* begin, const char* stop) : p(begin), end(stop) {}

  bool answer(PlainAnswer& out) {
    if (!take('{')) return false;
    if (!members([&](std::string_view key) {
          if (base::isLiteral(key, "status")) return string(out.env.status);
          if (base::isLiteral(key, "errorType")) return string(out.env.errorType);
          if (base::isLiteral(key, "error")) return string(out.env.error);
          if (base::isLiteral(key, "warnings") || base::isLiteral(key, "infos"))
            return stringList();
          if (base::isLiteral(key, "data")) {
            // A repeated member counts once, the last one, as for any JSON object.
            out.data = QueryData{};
            out.env.hasData = true;
            return data(out.data);
          }
          return false;
        }))
      return false;
    skipSpace();
    // An answer without data is for the general reader to refuse.
    return p == end && out.env.hasData;
  }

 private:
  const char* p;
  const char* const end;
  std::size_t lastPoints = 0;  // the length of the last list of points read

  void skipSpace() {
    while (p < end && isSpace(*p)) ++p;
  }

  bool take(char c) {
    skipSpace();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }

  // The entries of an object or list whose opening bracket is taken, each read by entry(),
  // up to the closing bracket.
  template <char Close, class Entry>
  bool entries(Entry entry) {
    skipSpace();
    if (p < end && *p == Close) {
      ++p;
      return true;
    }
    for (;;) {
      if (!entry()) return false;
      skipSpace();
      if (p == end) return false;
      const char c = *p++;
      if (c == Close) return true;
      if (c != ',') return false;
    }
  }

  // The members of an object whose "{" is taken, each value read by member(key), which
  // gives false for a member it does not read.
  template <class Member>
  bool members(Member member) {
    return entries<'}'>([&] {
      std::string_view key;
      return take('"') && text(key) && take(':') && member(key);
    });
  }

  // The items of a list whose "[" is taken, each read by item().
  template <class Item>
  bool items(Item item) {
    return entries<']'>(item);
  }

  // The text of a string whose opening quote is taken, when it holds no escape and no
  // control character. The answer's padding lets a block be read past the end of the text.
  bool text(std::string_view& out) {
    const char* const start = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (p < end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
      const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (stops != 0) {
        p += __builtin_ctz(stops);
        break;
      }
      p += 16;
    }
    if (p > end) p = end;
#else
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
#endif
    if (p == end || *p != '"') return false;
    out = {start, static_cast<std::size_t>(p - start)};
    ++p;
    return true;
  }

  bool string(std::string& out) {
    std::string_view t;
    if (!take('"') || !text(t)) return false;
    out.assign(t);
    return true;
  }

  bool stringList() {
    if (!take('[')) return false;
    return items([&] {
      std::string_view ignored;
      return take('"') && text(ignored);
    });
  }

  bool data(QueryData& out) {
    if (!take('{')) return false;
    std::string type;
    bool typeSeen = false;
    bool decoded = false;
    if (!members([&](std::string_view key) {
          if (base::isLiteral(key, "resultType")) {
            if (decoded) {  // a type after the result changes nothing
              std::string ignored;
              return string(ignored);
            }
            typeSeen = true;
            return string(type);
          }
          if (!base::isLiteral(key, "result") || !typeSeen) return false;
          decoded = true;
          if (base::isLiteral(type, "vector")) {
            out.kind = ResultKind::Vector;
            return take('[') && items([&] { return sample(out.vector.emplace_back()); });
          }
          if (base::isLiteral(type, "matrix")) {
            out.kind = ResultKind::Matrix;
            return take('[') && items([&] { return series(out.matrix.emplace_back()); });
          }
          return false;
        }))
      return false;
    return decoded;
  }

  bool sample(InstantSample& out) {
    if (!take('{')) return false;
    return members([&](std::string_view key) {
      if (base::isLiteral(key, "metric")) return labels(out.Metric);
      if (base::isLiteral(key, "value")) return pair(out.Timestamp, out.Value);
      return false;
    });
  }

  bool series(RangeSeries& out) {
    if (!take('{')) return false;
    return members([&](std::string_view key) {
      if (base::isLiteral(key, "metric")) return labels(out.Metric);
      if (base::isLiteral(key, "values")) {
        // The series of a range answer mostly share one length: room for as many points as
        // the last one spares this one's list from growing step by step.
        out.Points.reserve(out.Points.size() + lastPoints);
        const std::size_t before = out.Points.size();
        const bool read = take('[') && items([&] {
                            SamplePoint& point = out.Points.emplace_back();
                            return pair(point.Timestamp, point.Value);
                          });
        lastPoints = out.Points.size() - before;
        return read;
      }
      return false;
    });
  }

  // A label set; a second one for the same series adds to the first.
  bool labels(LabelSet& out) {
    thread_local std::vector<LabelSet::Label> views;
    views.assign(out.begin(), out.end());
    if (!take('{')) return false;
    if (!members([&](std::string_view name) {
          std::string_view value;
          if (!take('"') || !text(value)) return false;
          views.push_back({name, value});
          return true;
        }))
      return false;
    out = LabelSet::from(views);
    return true;
  }

  bool pair(std::int64_t& timestamp, double& value) {
    if (!take('[')) return false;
    skipSpace();
    const char* const number = p;
    if (!millis(timestamp)) {
      // Other number forms ("-1.5", "1.4e9") are read by the general reader.
      p = number;
      while (p < end && *p != ',' && *p != ']' && !isSpace(*p)) ++p;
      if (p == number || (*number != '-' && !isDigit(*number))) return false;
      auto ms = parseTimestampMillis({number, static_cast<std::size_t>(p - number)});
      if (!ms) return false;
      timestamp = *ms;
    }
    std::string_view t;
    if (!take(',') || !take('"') || !text(t)) return false;
    auto f = parseSampleValue(t);
    if (!f || !take(']')) return false;
    value = *f;
    return true;
  }

  // Decimal seconds in the store's form as milliseconds, read in the pass that finds the
  // number's end; digits past the millisecond are dropped.
  bool millis(std::int64_t& out) {
    const char* const start = p;
    std::int64_t secs = 0;
    while (p < end && isDigit(*p) && p - start < 15) secs = secs * 10 + (*p++ - '0');
    if (p == start) return false;
    std::int64_t ms = 0;
    if (p < end && *p == '.') {
      const char* const frac = ++p;
      for (; p < end && isDigit(*p); ++p)
        if (p - frac < 3) ms = ms * 10 + (*p - '0');
      if (p == frac) return false;
      for (auto taken = p - frac; taken < 3; ++taken) ms *= 10;
    }
    if (p < end && *p != ',' && *p != ']' && !isSpace(*p)) return false;
    out = secs * 1000 + ms;
    return true;
  }
};

}  // namespace

std::optional<PlainAnswer> readPlainAnswer(const std::string& body) {
  // The reader trusts the bytes inside texts; the whole answer is checked as UTF-8 first.
  if (!simdjson::validate_utf8(body.data(), body.size())) return std::nullopt;
  PlainAnswer out;
  plainReader in(body.data(), body.data() + body.size());
  if (!in.answer(out)) return std::nullopt;
  return out;
}

}  // namespace tapwire::promclient
