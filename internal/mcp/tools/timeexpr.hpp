#pragma once

// The one syntax in which tool arguments name instants and steps, and the two texts in which
// tool results write instants and durations. Everything here is pure apart from reading the
// wall clock and the process's local time zone, and is safe to call concurrently.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tapwire::tools {

// Instant is a point in time with nanosecond resolution, counted from the Unix epoch; it is the
// type std::chrono::system_clock::now() gives. Its range runs from 1677-09-21 to 2262-04-11:
// instants read from text beyond either end are clamped to that end, which as a query bound
// means the same thing.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// kZeroInstant stands for "no instant known" (a trace without a root span). Time text writes it
// as 0001-01-01T00:00:00Z, the first instant of year 1, which is how such a start is shown.
inline constexpr Instant kZeroInstant = Instant::min();

// Resolves a time expression. An absent or empty text gives def unchanged. Otherwise, after
// trimming Unicode white space, the first form that matches wins:
//   - RFC 3339 ("2025-03-01T12:00:00Z", "…T12:00:00.5+02:00"; fraction after "." or ",");
//   - "now": the wall clock read at this call;
//   - "now-<rel>" or "-<rel>": the wall clock minus parseRelDuration(rel); a rel that does not
//     parse falls through to the next form;
//   - Unix seconds as a decimal float ("1700000000", "1.7e9"), the fraction dropped toward zero.
// Anything else fails with `cannot parse "<trimmed>" as RFC3339, relative (now-1h, -30m) or
// Unix seconds`. Infinities, NaN and values whose whole part does not fit 64 bits are refused the
// same way. Every error of this file quotes the text with base::quoteArg, so a long text shows
// its first kilobyte and its length.
base::Result<std::optional<Instant>> parseTime(std::optional<std::string_view> text,
                                               std::optional<Instant> def);

// The same for callers whose default is a definite instant.
base::Result<Instant> parseTime(std::optional<std::string_view> text, Instant def);

// A tool's optional time argument as parseTime takes it.
inline std::optional<std::string_view> optionalText(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The system clock now, as the instant "now" in a time expression means.
Instant wallClock();

// Reads the relative part of a time expression (the text after "now-" or "-"): either a whole,
// optionally signed count of 24-hour days ("7d", "-7d"), or an optionally signed sum of decimal
// terms with units ns, us (µs, μs), ms, s, m, h ("1h30m", "1.5h"); "0" alone is zero. A negative
// result moves the instant into the future. Fails with "invalid duration %q" and similar texts,
// which parseTime never shows.
base::Result<std::chrono::nanoseconds> parseRelDuration(std::string_view text);

// Reads a range step in the Prometheus duration syntax: whole numbers with units y, w, d, h, m,
// s, ms, from the longest unit to the shortest, each at most once; "0" is zero and the empty text
// is one minute. Fails with `invalid step "<text>": <reason>`, the reason being
// `not a valid duration string: "<text>"`, `unknown unit "<unit>" in duration "<text>"` or
// "duration out of range".
base::Result<std::chrono::nanoseconds> parseStep(std::string_view text);

// Time text: RFC 3339 with whole seconds (the fraction is cut off, not rounded) in the process's
// local time zone, the offset written "Z" when it is zero: 2024-05-01T14:34:56+02:00.
// kZeroInstant is written 0001-01-01T00:00:00Z.
std::string timeText(Instant t);
void appendTimeText(std::string& out, Instant t);

// Time text with the fraction of the second kept: up to nine digits, trailing zeros removed, no
// point when the fraction is zero (2024-05-01T14:34:56.25+02:00). parseTime reads it back exactly,
// except that the offset is written in whole minutes: the seconds of an old local mean time
// offset (before 1900 or so) are lost, as in timeText.
std::string timeTextNano(Instant t);
void appendTimeTextNano(std::string& out, Instant t);

// Duration text: "0s"; below 1µs "999ns"; below 1ms "1.5µs" (micro sign U+00B5); below 1s
// "1.001ms"; otherwise hours, minutes and seconds with up to nine decimals ("1h2m3.004s",
// "2m0s", "26h3m4.25s"); trailing zeros and a bare point are removed; negative values get "-".
std::string durationText(std::chrono::nanoseconds d);
void appendDurationText(std::string& out, std::chrono::nanoseconds d);

}  // namespace tapwire::tools
