#pragma once

// Number texts: the decimal forms in which results show floats and in which requests carry
// instants and durations as seconds. Pure functions; safe to call concurrently.

#include <chrono>
#include <string>

namespace base {

// The shortest decimal text that reads back as the same double, in plain notation, never with
// an exponent: 1 → "1", 0.5 → "0.5", 1e21 → "1000000000000000000000", 1e-7 → "0.0000001".
// Large values keep their shortest digits and are filled with zeros (2^70 →
// "1180591620717411300000"). NaN → "NaN", infinities → "+Inf" and "-Inf", negative zero → "-0".
std::string formatFloat(double v);
void appendFloat(std::string& out, double v);

// The same shortest digits, plain when the decimal exponent of the leading digit is from -4 to
// 5 and in exponent notation otherwise, with a sign and at least two exponent digits:
// 999999.5, 0.0001, 1e+06, 1.234567e+06, 1e-05. Specials as formatFloat. This is how generic
// JSON numbers read from a store are shown.
std::string formatFloatG(double v);
void appendFloatG(std::string& out, double v);

// An instant as Unix seconds: the whole seconds (rounded down) plus the nanoseconds / 1e9, as a
// double in formatFloat's form ("1700000000", "1700000000.25", "-0.5").
std::string unixSecondsText(std::chrono::sys_time<std::chrono::nanoseconds> t);

// A duration in seconds in the same form: one minute → "60", half a second → "0.5".
std::string secondsText(std::chrono::nanoseconds d);

}  // namespace base
