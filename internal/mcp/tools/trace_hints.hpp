#pragma once

// Why a trace search found nothing, in one line for the assistant: a tapwire the store does
// not list, an operation none of the tapwires has, an operation_id or tag value absent from
// their newest traces (with the near names that exist), or, when every name exists, that the
// filters met no trace together in the window. Worked out only for an empty answer, from a few
// small store requests taken from the call's own request budget, and remembered briefly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/mcp/tools/store_budget.hpp"
#include "internal/platform/jaegerclient/client.hpp"

namespace tapwire::tools {

struct SearchTracesInput;

// Shared by every call of one tool; safe to call concurrently.
class TraceHints {
 public:
  static constexpr std::chrono::seconds kTTL{30};
  static constexpr std::size_t kMaxEntries = 256;
  // The newest traces of a tapwire read for its tenants and tag values.
  static constexpr std::int64_t kSampleTraces = 100;
  // Without a tapwire named: the tapwires whose operations are listed, and those sampled.
  static constexpr std::size_t kMaxOperationServices = 8;
  static constexpr std::size_t kMaxSampleServices = 2;

  // The hint for an empty answer to input over [start, end] (texts as the answer writes
  // times; "" for a bound not given), or "" when nothing can be told or a look-up failed
  // (the answer stands without it). listed: the tapwires the search itself had the store
  // list, when it did.
  std::string explain(std::stop_token stop, const jaegerclient::Client& client,
                      const SearchTracesInput& input, const std::string& start,
                      const std::string& end, StoreBudget& budget,
                      const std::optional<std::vector<std::string>>& listed = std::nullopt);

 private:
  // What one look-up found: names (tapwires, operations, tenants) and, for a sample, the
  // values of each tag key asked for and the traces read.
  struct facts {
    std::set<std::string> names;
    std::map<std::string, std::set<std::string>> values;
    std::int64_t read = 0;
  };
  struct entry {
    std::chrono::steady_clock::time_point at;
    facts found;
  };

  std::optional<facts> cached(const std::string& key);
  void remember(const std::string& key, const facts& found);
  std::optional<facts> tapwires(std::stop_token stop, const jaegerclient::Client& client,
                                StoreBudget& budget);
  std::optional<facts> operations(std::stop_token stop, const jaegerclient::Client& client,
                                  const std::string& service, StoreBudget& budget);
  std::optional<facts> sample(std::stop_token stop, const jaegerclient::Client& client,
                              const std::string& service, const std::string& operation,
                              const std::set<std::string>& keys, StoreBudget& budget);

  std::mutex mu_;
  std::map<std::string, entry> cache_;  // guarded by mu_
};

}  // namespace tapwire::tools
