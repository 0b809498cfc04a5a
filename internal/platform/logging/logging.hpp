#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tapwire::logging {

// Severity of a record; a logger drops records below its level.
enum class Level { Debug, Info, Warn, Error };

// Value is an attribute's value: a text, an integer or a boolean. It converts implicitly so
// that attributes read as {"addr", ":8090"}, {"default", 500} or {"ok", true}.
class Value {
 public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, bool>;

  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// Attr is one key/value pair of a record; attributes are written in the order given.
// An error goes under the key "err".
struct Attr {
  std::string key;
  Value value;
};

// The process-wide logger. Until Setup runs it is in its initial form: INFO and above, as
// plain lines "2006/01/02 15:04:05 LEVEL message key=value ..." in local time. Every
// function here may be called from any thread; each record reaches standard error whole,
// in one write.

// Setup installs the configured logger. Level "debug", "warn" or "error" selects that
// level and any other text (exact, case-sensitive) selects INFO. Format "json" (exact)
// writes one JSON object per line, any other text key=value lines
// "time=... level=INFO msg=... key=value".
void Setup(std::string_view level, std::string_view format);

// Log writes one record if its level is enabled.
void Log(Level level, std::string_view msg, std::span<const Attr> attrs = {});

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Debug, msg, std::span(attrs.begin(), attrs.size()));
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Info, msg, std::span(attrs.begin(), attrs.size()));
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Warn, msg, std::span(attrs.begin(), attrs.size()));
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::Error, msg, std::span(attrs.begin(), attrs.size()));
}

// diagnostic writes a plain report of a platform component (a failed accept, a handler
// that crashed). Once Setup has run it is an INFO record whose message is the text, less
// one trailing newline, so WARN and ERROR loggers drop it; before, a plain dated line.
void diagnostic(std::string_view text);

// setSinkForTest sends every formatted line (newline included) to sink instead of
// standard error; an empty function restores standard error. The sink is called under
// the logger's lock.
void setSinkForTest(std::function<void(std::string_view)> sink);

// resetForTest puts the logger back in its initial form, keeping the sink.
void resetForTest();

}  // namespace tapwire::logging
