#pragma once

// What the fuzz targets share: the input as text, JSON parsed as the transport parses it (the
// targets that parse link jsonrpc for its nesting rule), and the way a broken property ends
// the run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/jsonrpc/jsonrpc.hpp"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run as a crash, so that libFuzzer keeps the input: a property the code promises
// did not hold.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The JSON value of text, or nothing when it is not JSON or nests deeper than the transport
// lets through.
template <class Json = nlohmann::json>
std::optional<Json> parseJSON(std::string_view text) {
  if (jsonrpc::nestingDepth(text) > jsonrpc::kMaxNesting) return std::nullopt;
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace fuzz
