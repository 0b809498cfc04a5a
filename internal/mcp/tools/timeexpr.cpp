#include "internal/mcp/tools/timeexpr.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <time.h>

#include "lib/base/quote.hpp"

namespace tapwire::tools {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;
constexpr std::int64_t kMaxDays = std::numeric_limits<std::int64_t>::max() / kNanosPerDay;
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the white-space rune that starts s, or 0. White space is Unicode's, so a time
// pasted with a no-break or ideographic space still reads.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  switch (b0) {
    case 0xE1:  // U+1680
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
        return 3;
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the white-space rune that ends s, or 0.
std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// The instant sec seconds and nsec (0 to 1e9-1) nanoseconds after the epoch, clamped to range.
Instant fromUnix(std::int64_t sec, std::int64_t nsec) {
  const bool before = sec < 0;
  // Before the epoch, count from the next second down: the range's first second starts before
  // the range, and its instants must not be clamped with it.
  if (before) {
    ++sec;
    nsec -= kNanosPerSecond;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nsec, &ns))
    return before ? Instant::min() : Instant::max();
  return Instant(nanoseconds(ns));
}

Instant minusClamped(Instant t, nanoseconds d) {
  std::int64_t ns = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &ns))
    return d.count() > 0 ? Instant::min() : Instant::max();
  return Instant(nanoseconds(ns));
}

int twoDigits(std::string_view s, std::size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }

bool digitsAt(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return false;
  for (std::size_t k = i; k < i + n; ++k)
    if (!isDigit(s[k])) return false;
  return true;
}

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional fraction after "." or "," (digits past
// the ninth dropped), then "Z" or ±HH:MM. A one-digit hour and offsets up to 24:60 are accepted
// because Go's time parser, behind most Prometheus and Jaeger tooling, accepts them.
std::optional<Instant> parseRFC3339(std::string_view s) {
  if (!digitsAt(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digitsAt(s, 5, 2) || s[7] != '-' ||
      !digitsAt(s, 8, 2) || s.size() < 11 || s[10] != 'T')
    return std::nullopt;
  const int year = twoDigits(s, 0) * 100 + twoDigits(s, 2);
  const int month = twoDigits(s, 5);
  const int day = twoDigits(s, 8);
  std::size_t i = 11;
  if (!digitsAt(s, i, 1)) return std::nullopt;
  int hour = s[i++] - '0';
  if (digitsAt(s, i, 1)) hour = hour * 10 + (s[i++] - '0');
  if (i >= s.size() || s[i] != ':' || !digitsAt(s, i + 1, 2)) return std::nullopt;
  const int minute = twoDigits(s, i + 1);
  i += 3;
  if (i >= s.size() || s[i] != ':' || !digitsAt(s, i + 1, 2)) return std::nullopt;
  const int second = twoDigits(s, i + 1);
  i += 3;

  std::int64_t nsec = 0;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
    int kept = 0;
    for (++i; i < s.size() && isDigit(s[i]); ++i) {
      if (kept < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        ++kept;
      }
    }
    for (; kept < 9; ++kept) nsec *= 10;
  }

  std::int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i + 6 <= s.size() && (s[i] == '+' || s[i] == '-') && digitsAt(s, i + 1, 2) &&
             s[i + 3] == ':' && digitsAt(s, i + 4, 2)) {
    const int oh = twoDigits(s, i + 1);
    const int om = twoDigits(s, i + 4);
    if (oh > 24 || om > 60) return std::nullopt;
    offset = (oh * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;

  const std::chrono::sys_days date = std::chrono::year(year) /
                                     std::chrono::month(static_cast<unsigned>(month)) /
                                     std::chrono::day(static_cast<unsigned>(day));
  const std::int64_t sec = date.time_since_epoch().count() * kSecondsPerDay + hour * 3600 +
                           minute * 60 + second - offset;
  return fromUnix(sec, nsec);
}

// Decimal exponent of the leading significant digit of a well-formed decimal float text; only
// its sign matters, to tell an overflow from an underflow.
long long magnitude(std::string_view s) {
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  const std::size_t e = std::min(s.find_first_of("eE"), s.size());
  const std::string_view mantissa = s.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  long long mag = -1;  // a zero mantissa never overflows
  if (const std::size_t k = mantissa.substr(0, point).find_first_not_of('0');
      k != std::string_view::npos) {
    mag = static_cast<long long>(point - k) - 1;
  } else if (point < mantissa.size()) {
    const std::size_t j = mantissa.substr(point + 1).find_first_not_of('0');
    if (j != std::string_view::npos) mag = -static_cast<long long>(j) - 1;
  }
  long long exp = 0;
  if (e < s.size()) {
    std::string_view ex = s.substr(e + 1);
    const bool neg = ex[0] == '-';
    if (ex[0] == '+' || ex[0] == '-') ex.remove_prefix(1);
    for (char c : ex) exp = std::min(exp * 10 + (c - '0'), 1'000'000LL);
    if (neg) exp = -exp;
  }
  return mag + exp;
}

// Unix seconds as a plain decimal float: optional sign, digits with an optional fraction (at
// least one digit in all) and an optional exponent. Hexadecimal, separators, infinities and NaN
// are refused: no client writes a time that way.
std::optional<Instant> parseUnixSeconds(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) ++digits;
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && isDigit(s[i]); ++i) ++digits;
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digitsAt(s, i, 1)) return std::nullopt;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i != s.size()) return std::nullopt;

  std::string_view num = s[0] == '+' ? s.substr(1) : s;  // from_chars takes no "+"
  double v = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude(s) >= 0) return std::nullopt;  // beyond any double
    v = 0;                                       // below the smallest one
  } else if (ec != std::errc() || end != num.data() + num.size()) {
    return std::nullopt;
  }
  if (!(v >= -0x1p63 && v < 0x1p63)) return std::nullopt;
  return fromUnix(static_cast<std::int64_t>(v), 0);
}

// Go's duration syntax, which the relative part of a time expression follows: an optional sign,
// then terms of a decimal number (fraction allowed) and a unit.
base::Result<nanoseconds> parseClockDuration(std::string_view orig) {
  auto invalid = [&] { return base::fail("invalid duration " + base::quoteArg(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kTwo63 / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kTwo63) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (frac > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (next > kTwo63) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();

    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return base::fail("missing unit in duration " + base::quoteArg(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") {
      unit = 1'000;
    } else if (u == "ms") {
      unit = 1'000'000;
    } else if (u == "s") {
      unit = 1'000'000'000;
    } else if (u == "m") {
      unit = 60'000'000'000;
    } else if (u == "h") {
      unit = 3'600'000'000'000;
    } else {
      return base::fail("unknown unit " + base::quoteArg(u) + " in duration " +
                        base::quoteArg(orig));
    }
    if (whole > kTwo63 / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // A double is exact enough here: a fraction of the largest unit is below 3.6e12 ns.
      whole += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kTwo63) return invalid();
    }
    total += whole;
    if (total > kTwo63) return invalid();
  }
  if (neg) return nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kTwo63 - 1) return invalid();
  return nanoseconds(static_cast<std::int64_t>(total));
}

// Time text in the local zone. localtime_r is the only zone source our standard library has; it
// costs one table lookup per call and allocates nothing.
void appendTime(std::string& out, Instant t, bool withFraction) {
  if (t == kZeroInstant) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // The fraction from the count itself: within the first second of the range, secs lies below
  // what nanoseconds can count, so t - secs would overflow.
  std::int64_t nsec = t.time_since_epoch().count() % 1'000'000'000;
  if (nsec < 0) nsec += 1'000'000'000;
  const time_t unixSeconds = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm local {};
  long offset = 0;
  if (localtime_r(&unixSeconds, &local) != nullptr) {
    offset = local.tm_gmtoff;
  } else {  // no zone data for this instant: fall back to UTC
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(secs - day);
    local.tm_year = static_cast<int>(ymd.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    local.tm_hour = static_cast<int>(hms.hours().count());
    local.tm_min = static_cast<int>(hms.minutes().count());
    local.tm_sec = static_cast<int>(hms.seconds().count());
  }

  char buf[48];
  char* p = buf;
  auto put2 = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  int year = local.tm_year + 1900;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year < 10000) {
    put2(year / 100);
    put2(year % 100);
  } else {
    p = std::to_chars(p, buf + sizeof buf, year).ptr;
  }
  *p++ = '-';
  put2(local.tm_mon + 1);
  *p++ = '-';
  put2(local.tm_mday);
  *p++ = 'T';
  put2(local.tm_hour);
  *p++ = ':';
  put2(local.tm_min);
  *p++ = ':';
  put2(local.tm_sec);
  if (withFraction && nsec != 0) {
    *p++ = '.';
    std::int64_t frac = nsec;
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    for (int k = width - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += width;
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // Whole minutes only: seconds of an old local mean time offset are not written.
    long minutes = offset / 60;
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    put2(static_cast<int>(minutes / 60 % 100));
    *p++ = ':';
    put2(static_cast<int>(minutes % 60));
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

// Writes the last prec digits of v as a fraction, without trailing zeros and without the point
// when nothing is left; returns v with those digits removed. w is the write position, moving left.
std::uint64_t putFraction(char*& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return v;
}

void putInt(char*& w, std::uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

Instant wallClock() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

base::Result<std::optional<Instant>> parseTime(std::optional<std::string_view> text,
                                               std::optional<Instant> def) {
  if (!text || text->empty()) return def;
  const std::string_view s = trimSpace(*text);
  if (auto t = parseRFC3339(s)) return *t;
  if (s == "now") return wallClock();
  std::string_view rel;
  if (s.starts_with("now-")) {
    rel = s.substr(4);
  } else if (s.starts_with('-')) {
    rel = s.substr(1);
  }
  // A relative part that does not parse is not an error yet: "-30" is Unix seconds.
  if (!rel.empty()) {
    if (auto d = parseRelDuration(rel)) return minusClamped(wallClock(), *d);
  }
  if (auto t = parseUnixSeconds(s)) return *t;
  return base::fail("cannot parse " + base::quoteArg(s) +
                    " as RFC3339, relative (now-1h, -30m) or Unix seconds");
}

base::Result<Instant> parseTime(std::optional<std::string_view> text, Instant def) {
  auto t = parseTime(text, std::optional<Instant>(def));
  if (!t) return std::unexpected(t.error());
  return **t;
}

base::Result<nanoseconds> parseRelDuration(std::string_view text) {
  if (!text.empty() && text.back() == 'd') {
    std::string_view num = text.substr(0, text.size() - 1);
    const std::size_t signs = !num.empty() && (num[0] == '+' || num[0] == '-') ? 1 : 0;
    if (signs == 1 && num[0] == '+') num.remove_prefix(1);  // from_chars takes "-" only
    std::int64_t days = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), days);
    // Refuse counts whose span does not fit the duration rather than let it wrap.
    if (!digitsAt(text, signs, 1) || ec != std::errc() || end != num.data() + num.size() ||
        days > kMaxDays || days < -kMaxDays)
      return base::fail("invalid duration " + base::quoteArg(text));
    return nanoseconds(days * kNanosPerDay);
  }
  return parseClockDuration(text);
}

base::Result<nanoseconds> parseStep(std::string_view text) {
  if (text.empty()) return std::chrono::minutes(1);
  if (text == "0") return nanoseconds(0);
  auto invalid = [&](std::string reason) {
    return base::fail("invalid step " + base::quoteArg(text) + ": " + reason);
  };
  auto notValid = [&] {
    std::string reason = "not a valid duration string: " + base::quoteArg(text);
    // A bare number is the commonest slip: the store takes seconds there, this tool a unit.
    if (text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c); }))
      reason += "; give a unit, e.g. " + base::quote(std::string(text) + "s");
    return invalid(std::move(reason));
  };

  struct unitSpec {
    std::string_view name;
    std::uint64_t nanos;
  };
  // Longest first: a unit must come after every unit listed before it.
  static constexpr unitSpec kUnits[] = {
      {"y", 365 * 86'400'000'000'000ULL},
      {"w", 7 * 86'400'000'000'000ULL},
      {"d", 86'400'000'000'000ULL},
      {"h", 3'600'000'000'000ULL},
      {"m", 60'000'000'000ULL},
      {"s", 1'000'000'000ULL},
      {"ms", 1'000'000ULL},
  };
  constexpr std::uint64_t kMaxNanos = kTwo63 - 1;

  std::string_view s = text;
  std::uint64_t total = 0;
  std::size_t nextUnit = 0;  // index of the longest unit still allowed
  while (!s.empty()) {
    if (!isDigit(s[0])) return notValid();  // a sign, a fraction, a stray character
    std::size_t i = 0;
    std::uint64_t v = 0;
    bool tooLong = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      const auto digit = static_cast<std::uint64_t>(s[i] - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) tooLong = true;
      v = v * 10 + digit;
    }
    if (tooLong) return notValid();
    s.remove_prefix(i);
    // The unit runs to the next digit; a "." ends it too, so "1.5m" reads as a number without
    // unit, not as a unit named ".".
    for (i = 0; i < s.size() && !isDigit(s[i]) && s[i] != '.'; ++i) {
    }
    if (i == 0) return notValid();
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::size_t k = 0;
    while (k < std::size(kUnits) && kUnits[k].name != u) ++k;
    if (k == std::size(kUnits))
      return invalid("unknown unit " + base::quoteArg(u) + " in duration " + base::quoteArg(text));
    if (k < nextUnit) return notValid();
    nextUnit = k + 1;
    if (v > kMaxNanos / kUnits[k].nanos) return invalid("duration out of range");
    total += v * kUnits[k].nanos;
    if (total > kMaxNanos) return invalid("duration out of range");
  }
  return nanoseconds(static_cast<std::int64_t>(total));
}

std::string timeText(Instant t) {
  std::string out;
  appendTime(out, t, false);
  return out;
}

void appendTimeText(std::string& out, Instant t) { appendTime(out, t, false); }

std::string timeTextNano(Instant t) {
  std::string out;
  appendTime(out, t, true);
  return out;
}

void appendTimeTextNano(std::string& out, Instant t) { appendTime(out, t, true); }

void appendDurationText(std::string& out, nanoseconds d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const bool neg = d.count() < 0;
  // Unsigned magnitude, so the most negative duration has one too.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (neg) u = 0 - u;
  if (u < 1'000'000'000) {
    *--w = 's';
    int prec = 0;
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    u = putFraction(w, u, prec);
    putInt(w, u);
  } else {
    *--w = 's';
    u = putFraction(w, u, 9);
    putInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      putInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        putInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, static_cast<std::size_t>(end - w));
}

std::string durationText(nanoseconds d) {
  std::string out;
  appendDurationText(out, d);
  return out;
}

}  // namespace tapwire::tools
