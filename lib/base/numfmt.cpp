#include "lib/base/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace base {
namespace {

// A finite double as its shortest round-trip digits d1 d2 … dn and the decimal exponent of d1:
// the value is ±d1.d2…dn × 10^exp.
struct shortestDigits {
  char digits[24];
  int count = 0;
  int exp = 0;
  bool negative = false;
};

shortestDigits decompose(double v) {
  // to_chars in scientific form gives exactly the shortest digits, whatever their magnitude.
  char buf[40];
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  shortestDigits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;  // sign, always written
  for (; p < end; ++p) d.exp = d.exp * 10 + (*p - '0');
  if (negExp) d.exp = -d.exp;
  return d;
}

bool appendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

void appendPlain(std::string& out, const shortestDigits& d) {
  if (d.negative) out += '-';
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (d.exp >= d.count - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(d.exp - (d.count - 1)), '0');
  } else if (d.exp >= 0) {
    const auto whole = static_cast<std::size_t>(d.exp + 1);
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += digits;
  }
}

// Whole numbers below limit (at most 1e15, where every whole number is a double of its own)
// are their plain digits, without the shortest-digits search: counters and most gauges are
// whole. Zero is left to the full path, which keeps the sign of -0.
bool appendWhole(std::string& out, double v, double limit) {
  if (!(std::fabs(v) < limit) || v == 0) return false;
  const auto whole = static_cast<std::int64_t>(v);
  if (static_cast<double>(whole) != v) return false;
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, whole).ptr);
  return true;
}

void appendSeconds(std::string& out, std::int64_t sec, std::int64_t nsec) {
  appendFloat(out, static_cast<double>(sec) + static_cast<double>(nsec) / 1e9);
}

}  // namespace

void appendFloat(std::string& out, double v) {
  if (appendWhole(out, v, 1e15) || appendSpecial(out, v)) return;
  appendPlain(out, decompose(v));
}

std::string formatFloat(double v) {
  std::string out;
  appendFloat(out, v);
  return out;
}

void appendFloatG(std::string& out, double v) {
  // Past a million this form turns to exponents.
  if (appendWhole(out, v, 1e6) || appendSpecial(out, v)) return;
  const shortestDigits d = decompose(v);
  if (d.exp >= -4 && d.exp < 6) {
    appendPlain(out, d);
    return;
  }
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  const int e = d.exp < 0 ? -d.exp : d.exp;
  if (e < 10) out += '0';
  char buf[8];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, e).ptr);
}

std::string formatFloatG(double v) {
  std::string out;
  appendFloatG(out, v);
  return out;
}

std::string unixSecondsText(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // Whole seconds rounded down, so an instant before 1970 keeps a fraction of 0 to 1.
  const auto sec = std::chrono::floor<std::chrono::seconds>(t);
  std::string out;
  appendSeconds(out, sec.time_since_epoch().count(), (t - sec).count());
  return out;
}

std::string secondsText(std::chrono::nanoseconds d) {
  std::string out;
  appendSeconds(out, d.count() / 1'000'000'000, d.count() % 1'000'000'000);
  return out;
}

}  // namespace base
