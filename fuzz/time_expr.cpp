// Time expressions and steps as tool arguments give them: every parse either succeeds or fails
// with its documented message, and an instant written as time text reads back exactly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/common.hpp"
#include "internal/mcp/tools/timeexpr.hpp"

namespace {

using tapwire::tools::Instant;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// How far time text written in the local zone moves t: the seconds of the zone's offset, which
// only whole minutes of are written.
std::chrono::seconds offsetSeconds(Instant t) {
  const time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  if (t == tapwire::tools::kZeroInstant || localtime_r(&secs, &local) == nullptr)
    return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff % 60);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone whose offset is not whole hours and whose summer shift is half an hour, so that
  // time text written and read back crosses the odd cases; TZ set by the caller wins.
  setenv("TZ", "Australia/Lord_Howe", 0);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tools = tapwire::tools;
  const std::string_view text = fuzz::text(data, size);
  const Instant def{std::chrono::seconds(1'700'000'000)};

  auto t = tools::parseTime(text, def);
  if (t) {
    // Time text reads back as the instant, less the seconds of an old local mean time offset,
    // which it does not write; the whole-second form also less the fraction.
    const auto shift = offsetSeconds(*t);
    const std::string written = tools::timeTextNano(*t);
    auto back = tools::parseTime(written, def);
    fuzz::check(back.has_value(), "time text reads back", written);
    const std::string whole = tools::timeText(*t);
    auto wholeBack = tools::parseTime(whole, def);
    fuzz::check(wholeBack.has_value(), "time text reads back", whole);
    if (*t > Instant::min() + std::chrono::minutes(1) &&
        *t < Instant::max() - std::chrono::minutes(1)) {
      fuzz::check(*back == *t + shift, "time text with its fraction reads back as the instant",
                  written);
      fuzz::check(*wholeBack == std::chrono::floor<std::chrono::seconds>(*t) + shift,
                  "whole-second time text reads back as the instant cut to seconds", whole);
    }
  } else {
    fuzz::check(startsWith(t.error().text, "cannot parse "), "parseTime error text",
                t.error().text);
  }
  // The default plays no part in whether a text parses.
  auto loose = tools::parseTime(std::optional<std::string_view>(text), std::nullopt);
  fuzz::check(loose.has_value() == t.has_value(), "parseTime without a default");
  if (text.empty()) fuzz::check(loose && !*loose, "an empty expression keeps the default");

  if (auto d = tools::parseRelDuration(text)) {
    fuzz::check(!tools::durationText(*d).empty(), "duration text");
  }

  if (auto step = tools::parseStep(text)) {
    fuzz::check(step->count() >= 0, "steps are not negative");
    fuzz::check(!tools::durationText(*step).empty(), "duration text");
  } else {
    fuzz::check(startsWith(step.error().text, "invalid step "), "parseStep error text",
                step.error().text);
  }
  return 0;
}
