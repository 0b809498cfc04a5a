// Metric store answers: the straight reading of the plain form and the general JSON reader must
// give the same result, or fail with the same error, on any text; the other answer kinds must
// read without fault.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/common.hpp"
#include "internal/platform/promclient/wire.hpp"
#include "internal/platform/promclient/wire_testing.hpp"

namespace {

using namespace tapwire::promclient;

std::string show(const Envelope& e) { return e.status + "|" + e.errorType + "|" + e.error; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::text(data, size));

  // As a query reads it: the envelope, then its data (the general reader throughout) ...
  std::string general = body;
  Decoder d;
  auto env = d.envelope(general);
  auto twoSteps = env ? d.queryData(general, *env) : std::unexpected(env.error());
  // ... and in the one pass that reads the plain form straight from the text.
  std::string plain = body;
  Decoder once;
  auto env1 = once.envelope(plain, true);
  auto onePass = env1 ? once.queryData(plain, *env1) : std::unexpected(env1.error());

  fuzz::check(env.has_value() == env1.has_value(), "both readers take the envelope or neither");
  if (env && env1) fuzz::check(show(*env) == show(*env1), "the envelopes agree", show(*env1));
  fuzz::check(twoSteps.has_value() == onePass.has_value(), "both readers succeed or both fail",
              twoSteps ? onePass.error().text : twoSteps.error().text);
  if (twoSteps) {
    fuzz::check(show(*twoSteps) == show(*onePass), "both readers give the same data",
                show(*twoSteps) + " / " + show(*onePass));
  } else {
    fuzz::check(twoSteps.error().text == onePass.error().text, "both readers fail alike",
                twoSteps.error().text + " / " + onePass.error().text);
  }

  // The other answers the client reads share the envelope.
  if (env) {
    Decoder other;
    std::string text = body;
    if (auto e = other.envelope(text)) {
      (void)other.labelValues(text, *e);
      (void)other.series(text, *e);
      (void)other.metadata(text, *e);
    }
  }
  return 0;
}
