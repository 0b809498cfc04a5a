// TOON text of any JSON value: every value that parsed (so its texts are valid UTF-8) encodes
// under every valid option, and the text is line-oriented as the format demands: no control
// character but the line feed (and the tab when it is the delimiter), no trailing spaces, no
// line feed at the end, indentation in whole steps.

#include "lib/toon/toon.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the options, the rest is the value.
  toon::Options options;
  options.indent = 1 + (data[0] & 3);
  options.delimiter = ",\t|"[(data[0] >> 2) % 3];
  auto value = fuzz::parseJSON<nlohmann::ordered_json>(fuzz::text(data + 1, size - 1));
  if (!value) return 0;

  auto encoded = toon::encode(*value, options);
  fuzz::check(encoded.has_value(), "a parsed value encodes", encoded ? "" : encoded.error().text);
  const std::string& text = *encoded;
  fuzz::check(text.empty() || text.back() != '\n', "no line feed after the last line", text);
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') {
      const auto c = static_cast<unsigned char>(text[i]);
      fuzz::check(c >= 0x20 || (c == '\t' && options.delimiter == '\t'),
                  "no control characters in a line", text);
      continue;
    }
    const std::string_view line(text.data() + lineStart, i - lineStart);
    fuzz::check(line.empty() || line.back() != ' ', "no trailing spaces", text);
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos)
      fuzz::check(indent % static_cast<std::size_t>(options.indent) == 0,
                  "indentation in whole steps", text);
    lineStart = i + 1;
  }
  return 0;
}
