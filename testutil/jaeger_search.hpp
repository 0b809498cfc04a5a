#pragma once

// A trace search gathered into a list for a test to look at, read the one way the tools read
// a search: SearchTracesEach, each trace copied as it is handed over.

#include <stop_token>
#include <vector>

#include "internal/platform/jaegerclient/client.hpp"
#include "lib/base/error.hpp"

namespace testutil {

inline base::Result<std::vector<tapwire::jaegerclient::Trace>> searchTraces(
    const tapwire::jaegerclient::Client& client, const tapwire::jaegerclient::SearchParams& params,
    std::stop_token stop = {}) {
  std::vector<tapwire::jaegerclient::Trace> out;
  auto ok = client.SearchTracesEach(
      std::move(stop), params, [&](const tapwire::jaegerclient::Trace& t) { out.push_back(t); });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace testutil
