// Trace store answers: reading trace by trace (the quick pass that splits the answer, then each
// trace alone) must see the traces that reading the whole answer gives, or fail with the same
// error; the quick pass must find the end of any JSON container as a byte-by-byte scan does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "fuzz/common.hpp"
#include "internal/platform/jaegerclient/decode.hpp"
#include "internal/platform/jaegerclient/decode_testing.hpp"
#include "internal/platform/jaegerclient/split.hpp"
#include "internal/platform/jaegerclient/split_testing.hpp"

namespace {

using namespace tapwire::jaegerclient;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text(data, size);

  auto whole = decodeTraces(std::string(body));
  std::vector<std::string> seen;
  auto each = forEachTrace(std::string(body), [&](const Trace& t) { seen.push_back(dump(t)); });
  if (whole) {
    fuzz::check(each.has_value(), "trace by trace reads what the whole reading reads",
                each ? "" : each.error().text);
    std::vector<std::string> want;
    for (const Trace& t : *whole) want.push_back(dump(t));
    fuzz::check(seen == want, "trace by trace sees the same traces");
  } else {
    fuzz::check(!each.has_value(), "trace by trace refuses what the whole reading refuses",
                whole.error().text);
    fuzz::check(each.error().text == whole.error().text, "both readings fail alike",
                whole.error().text + " / " + each.error().text);
  }

  // On JSON, where backslashes stand only in strings, the quick scan and the slow one agree.
  // (JSON as the store's parser takes it: it refuses numbers beyond 64 bits and doubles.)
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[') &&
      !parser.parse(simdjson::padded_string(body)).get(root)) {
    fuzz::check(skipContainer(body, first) == skipContainerSlowly(body, first),
                "the quick scan finds the container's end");
    auto tag = tagValueText(body);
    fuzz::check(tag.has_value(), "any JSON value has a tag text", tag ? "" : tag.error().text);
  }
  (void)findTraceTexts(body);
  std::string services(body);
  (void)decodeServices(services);
  return 0;
}
