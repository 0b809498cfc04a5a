#include "internal/mcp/tools/store_budget.hpp"

#include <limits>

namespace tapwire::tools {

StoreBudget::StoreBudget(std::uint32_t limit)
    : limit_(limit), left_(limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit) {}

bool StoreBudget::take(std::uint64_t n) {
  if (n > left_) return false;
  left_ -= n;
  return true;
}

base::Result<ServiceWalk> walkServices(std::stop_token stop, const jaegerclient::Client& client,
                                       const std::optional<std::string>& tapwire,
                                       StoreBudget& budget, std::uint64_t perService,
                                       std::string_view verb) {
  // A named service is read whatever the budget: the caller narrowed the call as far as it
  // goes, and a budget of fewer requests than one service needs would leave it no answer.
  if (tapwire) {
    budget.take(perService);
    return ServiceWalk{{*tapwire}, {}, std::nullopt};
  }
  budget.take();
  auto listed = client.Tapwires(stop);
  if (!listed) return std::unexpected(listed.error());
  ServiceWalk walk{*listed, {}, std::move(*listed)};
  if (perService == 0) perService = 1;
  const std::uint64_t room = budget.left() / perService;
  if (walk.services.size() > room) {
    walk.note = std::string(verb) + " the first " + std::to_string(room) + " of " +
                std::to_string(walk.services.size()) +
                " tapwires the trace store lists: one call makes at most " +
                std::to_string(budget.limit()) +
                " store requests (MCP_MAX_STORE_REQUESTS_PER_CALL); name a tapwire to narrow";
    walk.services.resize(room);
  }
  budget.take(walk.services.size() * perService);
  return walk;
}

}  // namespace tapwire::tools
