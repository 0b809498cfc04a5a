#pragma once

// The trace store requests one tool call may make. The store searches one service at a time,
// so a call that walks every service makes a request per service (several in a number search),
// one after another: with hundreds of services a call would take seconds and keep the store
// busy. A walk plans its requests against the budget before it starts, reads only the services
// that fit, and says in its answer how much of the store it covered.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/jaegerclient/client.hpp"
#include "lib/base/error.hpp"

namespace tapwire::tools {

// The budget when no setting says otherwise. A walk over every service costs one request per
// service (two to five in a number search) besides the listing: this covers a store of 99
// services for the listing tools and 19 for the costliest search, and keeps one call near half
// a second against a store on the same network.
inline constexpr std::uint32_t kDefaultStoreRequestsPerCall = 100;

// The requests one call may still make: made per call, used by that call alone.
class StoreBudget {
 public:
  // limit 0: no bound.
  explicit StoreBudget(std::uint32_t limit);

  // Counts n requests and returns true when they fit; leaves the budget alone otherwise.
  bool take(std::uint64_t n = 1);
  std::uint64_t left() const { return left_; }
  std::uint32_t limit() const { return limit_; }

 private:
  std::uint32_t limit_;
  std::uint64_t left_;
};

// The services one call walks.
struct ServiceWalk {
  std::vector<std::string> services;  // to read, in the store's order
  // Set when the budget left services out: "read the first 99 of 300 tapwires the trace store
  // lists: …; name a tapwire to narrow".
  std::string note;
  // Every tapwire the store listed, when the walk asked it (no tapwire was named).
  std::optional<std::vector<std::string>> listed;
};

// The one service named, even as "", or else as many of the services the store lists (one
// request) as the budget has room for at perService requests each; their requests are taken
// from the budget. verb opens the note ("read", "searched"). Errors are the client's.
base::Result<ServiceWalk> walkServices(std::stop_token stop, const jaegerclient::Client& client,
                                       const std::optional<std::string>& tapwire,
                                       StoreBudget& budget, std::uint64_t perService,
                                       std::string_view verb);

}  // namespace tapwire::tools
