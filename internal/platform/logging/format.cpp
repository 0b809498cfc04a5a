/*
 * Renders log records in three line layouts: key=value text, one JSON object per line, and a dated
 * plain line. Each public formatter turns the record's instant and zone offset into local calendar
 * fields through toCivil and writes the timestamp, the level name and the message. It then walks
 * the attributes in order through appendValue, which applies JSON escaping or quote-when-needed
 * text to each value. Nothing here reads a clock or shared state, so the output depends only on
 * the arguments.
 */
#include "internal/platform/logging/format.hpp"

#include <cstdint>
#include <string>
#include <variant>

#include "lib/base/json_text.hpp"
#include "lib/base/quote.hpp"

namespace tapwire::logging {
namespace {

namespace chr = std::chrono;

// Local wall-clock fields of an instant.
struct civil {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
  std::int64_t nanos;
};

// The offset is added first, so every field comes out local; floor rather than a cast keeps
// instants before the epoch on the right day. With +14h, 12:27:08 UTC on the 15th becomes 02:27:08
// on the 16th.
civil toCivil(Instant time, chr::seconds zoneOffset) {
  const Instant local = time + zoneOffset;
  const auto day = chr::floor<chr::days>(local);
  const chr::year_month_day ymd(day);
  const chr::hh_mm_ss tod(local - day);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<long>(tod.hours().count()),
          static_cast<long>(tod.minutes().count()),
          static_cast<long>(tod.seconds().count()),
          static_cast<std::int64_t>(tod.subseconds().count())};
}

// Width is a minimum, and a longer number is written whole: 5 at width 2 gives "05", and year
// 12345 at width 4 stays 12345.
void appendPadded(std::string& out, std::int64_t n, int width) {
  std::string digits = std::to_string(n);
  if (static_cast<int>(digits.size()) < width)
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

void appendDateTime(std::string& out, const civil& c, char dateSep, char between) {
  appendPadded(out, c.year, 4);
  out += dateSep;
  appendPadded(out, c.month, 2);
  out += dateSep;
  appendPadded(out, c.day, 2);
  out += between;
  appendPadded(out, c.hours, 2);
  out += ':';
  appendPadded(out, c.minutes, 2);
  out += ':';
  appendPadded(out, c.seconds, 2);
}

// "Z" for UTC, else "+hh:mm"/"-hh:mm"; an offset's odd seconds are not shown.
void appendZone(std::string& out, chr::seconds zoneOffset) {
  // Integer division truncates toward zero, so an offset under a minute either way prints Z. For
  // -19800s: -330 minutes, sign '-', then 330/60 = 5 and 330%60 = 30 give -05:30.
  std::int64_t off = zoneOffset.count() / 60;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  appendPadded(out, off / 60, 2);
  out += ':';
  appendPadded(out, off % 60, 2);
}

void appendTextString(std::string& out, std::string_view text) {
  if (needsQuoting(text)) {
    base::appendQuoted(out, text);
  } else {
    out += text;
  }
}

void appendValue(std::string& out, const Value& value, bool json) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (json) {
            appendJSONString(out, v);
          } else {
            appendTextString(out, v);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          // Only the int64 and uint64 alternatives reach here, written bare in both layouts, so
          // JSON gets numbers and a uint64 prints unsigned.
          out += std::to_string(v);
        }
      },
      value.get());
}

void appendTextAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const Attr& a : attrs) {
    out += ' ';
    appendTextString(out, a.key);
    out += '=';
    appendValue(out, a.value, false);
  }
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "INFO";
}

void appendRFC3339Millis(std::string& out, Instant time, chr::seconds zoneOffset) {
  const civil c = toCivil(time, zoneOffset);
  appendDateTime(out, c, '-', 'T');
  out += '.';
  // Truncates rather than rounds: 999999999 ns gives 999.
  appendPadded(out, c.nanos / 1'000'000, 3);
  appendZone(out, zoneOffset);
}

void appendRFC3339Nano(std::string& out, Instant time, chr::seconds zoneOffset) {
  const civil c = toCivil(time, zoneOffset);
  appendDateTime(out, c, '-', 'T');
  if (c.nanos != 0) {
    std::string frac;
    appendPadded(frac, c.nanos, 9);
    // This cannot erase every digit because nanos is nonzero. For example, 120000000 pads to
    // "120000000" and trims to "12".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  appendZone(out, zoneOffset);
}

bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // DEL and the backslash are left plain: they cannot split a line or a pair.
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    std::size_t len = 1;
    // Non-ASCII bytes are read as whole runes, and i advances by the byte length reported in len.
    const char32_t r = base::decodeRune(text, i, len);
    // isPrintRune already refuses every Unicode space but U+0020.
    if (r == 0xFFFD || !base::isPrintRune(r)) return true;
    i += len;
  }
  return false;
}

void appendJSONString(std::string& out, std::string_view text) {
  base::appendJSONString(out, text, false);  // slog leaves <, > and & as they are
}

std::string formatText(const Record& r) {
  std::string out = "time=";
  appendRFC3339Millis(out, r.time, r.zoneOffset);
  out += " level=";
  out += levelName(r.level);
  out += " msg=";
  appendTextString(out, r.msg);
  appendTextAttrs(out, r.attrs);
  out += '\n';
  return out;
}

std::string formatJSON(const Record& r) {
  std::string out = "{\"time\":\"";
  appendRFC3339Nano(out, r.time, r.zoneOffset);
  out += "\",\"level\":\"";
  out += levelName(r.level);
  out += "\",\"msg\":";
  appendJSONString(out, r.msg);
  for (const Attr& a : r.attrs) {
    out += ',';
    appendJSONString(out, a.key);
    out += ':';
    appendValue(out, a.value, true);
  }
  out += "}\n";
  return out;
}

std::string formatInitial(const Record& r) {
  // The message goes in raw here, unlike in formatText; only the attributes are quoted as needed.
  std::string line(levelName(r.level));
  line += ' ';
  line += r.msg;
  appendTextAttrs(line, r.attrs);
  return formatPlain(r.time, r.zoneOffset, line);
}

std::string formatPlain(Instant time, chr::seconds zoneOffset, std::string_view text) {
  std::string out;
  appendDateTime(out, toCivil(time, zoneOffset), '/', ' ');
  out += ' ';
  out += text;
  // out already holds the date, so back() never sees an empty string; text that ends in a newline
  // gets no second one.
  if (out.back() != '\n') out += '\n';
  return out;
}

}  // namespace tapwire::logging
