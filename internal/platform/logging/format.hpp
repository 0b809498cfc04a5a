#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/logging/logging.hpp"

// The record layouts of the logger, kept free of clocks and global state so that each
// byte of them can be checked.
namespace tapwire::logging {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Record is one log record as the formatters see it. zoneOffset is the local zone's
// offset east of UTC at `time`; all three layouts print local time.
struct Record {
  Instant time;
  std::chrono::seconds zoneOffset{0};
  Level level = Level::Info;
  std::string_view msg;
  std::span<const Attr> attrs;
};

std::string_view levelName(Level level);

// "2006-01-02T15:04:05.000Z07:00": always three fraction digits, truncated.
void appendRFC3339Millis(std::string& out, Instant time, std::chrono::seconds zoneOffset);

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction dropped, and the
// fraction with its dot when it is zero.
void appendRFC3339Nano(std::string& out, Instant time, std::chrono::seconds zoneOffset);

// True when a text value must be quoted in the key=value form: it is empty or holds a
// space, "=", a quote, a control byte, invalid UTF-8, a Unicode space or a rune that does
// not print. A lone backslash stays plain.
bool needsQuoting(std::string_view text);

// Appends text as a JSON string: quotes, backslashes and control bytes escaped, invalid
// UTF-8 as \ufffd, and U+2028/U+2029 escaped so the line stays one JavaScript line.
void appendJSONString(std::string& out, std::string_view text);

// "time=... level=INFO msg=... key=value ...\n"
std::string formatText(const Record& r);

// {"time":"...","level":"INFO","msg":"...","key":value,...}\n
std::string formatJSON(const Record& r);

// The initial form: "2006/01/02 15:04:05 INFO message key=value ...\n".
std::string formatInitial(const Record& r);

// A diagnostic line of the initial form: "2006/01/02 15:04:05 text\n".
std::string formatPlain(Instant time, std::chrono::seconds zoneOffset, std::string_view text);

}  // namespace tapwire::logging
