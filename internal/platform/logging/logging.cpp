/*
 * Holds the one process-wide logger: lazily built state guarded by a single mutex, with the
 * layout, the minimum level and an optional test sink. Log and diagnostic read the clock and the
 * zone offset, hand a Record to the formatter the layout selects, and write the line while still
 * holding the lock. Because of that, records never interleave.
 */
#include "internal/platform/logging/logging.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include "internal/platform/logging/format.hpp"

namespace tapwire::logging {
namespace {

namespace chr = std::chrono;

// initial holds until Setup runs, and Setup only ever selects text or json; only resetForTest
// returns to initial.
enum class form { initial, text, json };

struct loggerState {
  std::mutex mu;
  form layout = form::initial;
  Level min = Level::Info;
  std::function<void(std::string_view)> sink;
};

// A function-local static, so records logged while other statics are built still work.
loggerState& state() {
  static loggerState s;
  return s;
}

// One write per record keeps concurrent records from interleaving; the loop only finishes
// what a short write left over.
void writeStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken standard error
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void emit(const loggerState& s, std::string_view line) {
  if (s.sink) {
    s.sink(line);
  } else {
    writeStderr(line);
  }
}

struct stamp {
  Instant time;
  chr::seconds zoneOffset;
};

stamp now() {
  const auto t = chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now());
  const std::time_t secs = chr::system_clock::to_time_t(chr::floor<chr::seconds>(t));
  std::tm local{};
  // tm_gmtoff gives the offset in effect at that second; if the conversion fails, times are shown
  // as UTC.
  if (::localtime_r(&secs, &local) == nullptr) return {t, chr::seconds(0)};
  return {t, chr::seconds(local.tm_gmtoff)};
}

Level parseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

}  // namespace

void Setup(std::string_view level, std::string_view format) {
  loggerState& s = state();
  const std::lock_guard lock(s.mu);
  s.min = parseLevel(level);
  s.layout = format == "json" ? form::json : form::text;
}

void Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  loggerState& s = state();
  const std::lock_guard lock(s.mu);
  // Compares enumerator order Debug < Info < Warn < Error, and the clock is read only for records
  // that pass.
  if (level < s.min) return;
  const stamp when = now();
  const Record r{when.time, when.zoneOffset, level, msg, attrs};
  switch (s.layout) {
    case form::initial:
      emit(s, formatInitial(r));
      break;
    case form::text:
      emit(s, formatText(r));
      break;
    case form::json:
      emit(s, formatJSON(r));
      break;
  }
}

void diagnostic(std::string_view text) {
  {
    loggerState& s = state();
    const std::lock_guard lock(s.mu);
    if (s.layout == form::initial) {
      const stamp when = now();
      emit(s, formatPlain(when.time, when.zoneOffset, text));
      return;
    }
  }
  // Log's formatters end every line with their own newline.
  if (text.ends_with('\n')) text.remove_suffix(1);
  Log(Level::Info, text);
}

void setSinkForTest(std::function<void(std::string_view)> sink) {
  loggerState& s = state();
  const std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

void resetForTest() {
  loggerState& s = state();
  const std::lock_guard lock(s.mu);
  s.layout = form::initial;
  s.min = Level::Info;
}

}  // namespace tapwire::logging
