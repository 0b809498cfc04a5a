/*
 * Counts the server's own activity and renders it as Prometheus text. Metrics owns a shared State
 * holding the registry, its counter and gauge families, two HistogramFamily objects and the
 * process collector. The observers given to the MCP server, HTTP server and store clients point
 * into that State and fetch their series ahead of time, so counting mostly increments pointers
 * they already hold. render gathers the registry, then the unregistered histograms and process
 * figures.
 */
#include "internal/platform/selfmetrics/metrics.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "internal/platform/selfmetrics/histogram.hpp"
#include "internal/platform/selfmetrics/process.hpp"

namespace tapwire::selfmetrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

// storeStats falls back to the last entry for any name not listed, so "other" has to stay last in
// both lists.
constexpr std::string_view kPrometheusEndpoints[] = {"/api/v1/query",
                                                     "/api/v1/query_range",
                                                     "/api/v1/series",
                                                     "/api/v1/labels",
                                                     "/api/v1/label/{name}/values",
                                                     "/api/v1/metadata",
                                                     "/-/ready",
                                                     "other"};
constexpr std::string_view kJaegerEndpoints[] = {"/api/services",
                                                 "/api/services/{service}/operations",
                                                 "/api/traces", "/api/traces/{id}", "other"};
// exchanged picks these by index, 0 for ok through 5 for error, so the order is fixed.
constexpr std::string_view kStoreOutcomes[] = {"ok",      "client_error", "server_error",
                                               "timeout", "cancelled",    "error"};
// toolStats indexes this by the numeric value of mcpserver::CallOutcome, so its order must follow
// that enum.
constexpr std::string_view kCallOutcomes[] = {"ok", "tool_error", "protocol_error", "cancelled"};

std::span<const std::string_view> endpointsOf(std::string_view store) {
  if (store == "jaeger") return kJaegerEndpoints;
  return kPrometheusEndpoints;
}

}  // namespace

// Members are built in declaration order: registry comes first, so the families can Register into
// it and keep references into its storage. mcp and http stay empty until the Metrics constructor
// fills them, because their observers hold a reference to this State.
struct Metrics::State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  Family<Counter>& toolCalls = prometheus::BuildCounter()
                                   .Name("tapwire_mcp_tool_calls_total")
                                   .Help("MCP tool calls by tool and outcome.")
                                   .Register(*registry);
  Family<Counter>& storeRequests =
      prometheus::BuildCounter()
          .Name("tapwire_mcp_store_requests_total")
          .Help("Requests to the metric and trace stores by store, endpoint and outcome.")
          .Register(*registry);
  Family<Counter>& httpResponses = prometheus::BuildCounter()
                                       .Name("tapwire_mcp_http_responses_total")
                                       .Help("HTTP answers by route and status code.")
                                       .Register(*registry);
  Gauge& inFlight = prometheus::BuildGauge()
                        .Name("tapwire_mcp_calls_in_flight")
                        .Help("Tool calls, resource reads and prompts being served.")
                        .Register(*registry)
                        .Add({});
  Gauge& sessions = prometheus::BuildGauge()
                        .Name("tapwire_mcp_sessions")
                        .Help("MCP sessions open.")
                        .Register(*registry)
                        .Add({});
  Family<Gauge>& buildInfo = prometheus::BuildGauge()
                                 .Name("tapwire_mcp_build_info")
                                 .Help("The server's version, as a label; always 1.")
                                 .Register(*registry);
  HistogramFamily callDuration{"tapwire_mcp_tool_call_duration_seconds",
                               "Time from a tool call's arguments to its result, by tool.",
                               {"tool"}};
  HistogramFamily storeDuration{"tapwire_mcp_store_request_duration_seconds",
                                "Time of one request to a store, answer included.",
                                {"store", "endpoint"}};
  ProcessCollector process;
  std::shared_ptr<mcpserver::Observer> mcp;
  std::shared_ptr<httpserver::Observer> http;
};

namespace {

// Made once per tool: every outcome counter and the duration child exist before the first call, so
// called does no look-up and takes no lock.
class toolStats final : public mcpserver::ToolObserver {
 public:
  toolStats(Family<Counter>& calls, HistogramFamily& durations, const std::string& tool)
      : duration_(durations.add({tool})) {
    for (std::size_t i = 0; i < outcomes_.size(); ++i)
      outcomes_[i] = &calls.Add({{"tool", tool}, {"outcome", std::string(kCallOutcomes[i])}});
  }
  void called(mcpserver::CallOutcome outcome,
              std::chrono::steady_clock::duration took) const override {
    outcomes_[static_cast<std::size_t>(outcome)]->Increment();
    duration_.observe(took);
  }

 private:
  std::array<Counter*, std::size(kCallOutcomes)> outcomes_{};
  Histogram& duration_;
};

class mcpStats final : public mcpserver::Observer {
 public:
  explicit mcpStats(Metrics::State& s) : s_(s) {}
  // The deque keeps earlier toolStats at fixed addresses as more are added, so the returned
  // pointer stays valid while the State lives. A repeated name gets a second toolStats, but Add
  // and add return the existing series for equal labels, so both count into the same series.
  const mcpserver::ToolObserver* toolAdded(std::string_view name) override {
    std::lock_guard lock(mu_);
    const std::string tool = name.empty() ? "(unknown)" : std::string(name);
    return &tools_.emplace_back(s_.toolCalls, s_.callDuration, tool);
  }
  void callStarted() const override { s_.inFlight.Increment(); }
  void callEnded() const override { s_.inFlight.Decrement(); }
  void sessionOpened() const override { s_.sessions.Increment(); }
  void sessionClosed() const override { s_.sessions.Decrement(); }

 private:
  Metrics::State& s_;
  std::mutex mu_;
  std::deque<toolStats> tools_;
};

class httpStats final : public httpserver::Observer {
 public:
  explicit httpStats(Metrics::State& s) : s_(s) {}
  // Routes are numbered from 0 in the order they are added, and the caller passes that index back
  // to answered. An empty path stands for unmatched requests.
  std::size_t routeAdded(std::string_view path) override {
    std::lock_guard lock(mu_);
    routes_.emplace_back(path.empty() ? "(unmatched)" : std::string(path));
    return routes_.size() - 1;
  }
  // The counter for a route and code sits at slot route*600+status; route 1 with status 401 gives
  // slot 1001. A status of 600 or above shares slot status 0, labelled "other". An empty slot is
  // filled once by resolve under the lock. The acquire load pairs with resolve's release store, so
  // any counter seen here is fully built.
  void answered(std::size_t route, unsigned status) const override {
    if (status >= 600) status = 0;
    const std::size_t slot = route * 600 + status;
    // A route of 16 or above lands past codes_; resolve then returns null, and the answer goes
    // uncounted.
    Counter* c = slot < codes_.size() ? codes_[slot].load(std::memory_order_acquire) : nullptr;
    if (c == nullptr) c = resolve(route, status);
    if (c != nullptr) c->Increment();
  }

 private:
  Counter* resolve(std::size_t route, unsigned status) const {
    std::lock_guard lock(mu_);
    const std::size_t slot = route * 600 + status;
    // The route is checked under the lock, so an index never handed out yields null. Two threads
    // may race to fill one slot, but Add returns the same series for equal labels, so both store
    // the same pointer.
    if (route >= routes_.size() || slot >= codes_.size()) return nullptr;
    Counter* c = &s_.httpResponses.Add(
        {{"route", routes_[route]}, {"code", status == 0 ? "other" : std::to_string(status)}});
    codes_[slot].store(c, std::memory_order_release);
    return c;
  }

  static constexpr std::size_t kMaxRoutes = 16;
  Metrics::State& s_;
  mutable std::mutex mu_;
  std::deque<std::string> routes_;
  mutable std::array<std::atomic<Counter*>, kMaxRoutes * 600> codes_{};
};

// Holds State by shared_ptr, so the State lives as long as any client keeps this observer. Every
// series it uses is made at construction, per endpoint of the store.
class storeStats final : public httpclient::Observer {
 public:
  storeStats(std::shared_ptr<Metrics::State> s, std::string_view store)
      : s_(std::move(s)), store_(store) {
    for (std::string_view e : endpointsOf(store)) {
      endpoint ep{e, &s_->storeDuration.add({store_, std::string(e)}), {}};
      for (std::size_t i = 0; i < std::size(kStoreOutcomes); ++i)
        ep.outcomes[i] = &s_->storeRequests.Add({{"store", store_},
                                                 {"endpoint", std::string(e)},
                                                 {"outcome", std::string(kStoreOutcomes[i])}});
      endpoints_.push_back(ep);
    }
  }

  void exchanged(const httpclient::Request& request,
                 const httpclient::Exchange& result) const override {
    // Starts at the last entry, "other", so an unlisted or empty name counts there; an exact match
    // found in the scan replaces it.
    const endpoint* ep = &endpoints_.back();  // "other"
    for (const endpoint& e : endpoints_)
      if (e.name == request.endpoint) ep = &e;
    using O = httpclient::Exchange::Outcome;
    // Indices follow kStoreOutcomes, and Failed keeps 5, error. An answer with status 503 gives 2,
    // 404 gives 1, and any status under 400, 3xx included, gives 0.
    std::size_t outcome = 5;
    switch (result.outcome) {
      case O::Answered:
        outcome = result.status >= 500 ? 2 : result.status >= 400 ? 1 : 0;
        break;
      case O::TimedOut:
        outcome = 3;
        break;
      case O::Canceled:
        outcome = 4;
        break;
      case O::Failed:
        break;
    }
    ep->outcomes[outcome]->Increment();
    ep->duration->observe(result.elapsed);
  }

 private:
  struct endpoint {
    std::string_view name;
    Histogram* duration;
    std::array<Counter*, std::size(kStoreOutcomes)> outcomes;
  };
  std::shared_ptr<Metrics::State> s_;
  std::string store_;
  std::vector<endpoint> endpoints_;
};

}  // namespace

// buildInfo gets its one series, labelled with the version, at value 1.
Metrics::Metrics(std::string_view version) : state_(std::make_shared<State>()) {
  state_->buildInfo.Add({{"version", std::string(version)}}).Set(1);
  state_->mcp = std::make_shared<mcpStats>(*state_);
  state_->http = std::make_shared<httpStats>(*state_);
}

Metrics::~Metrics() = default;

// Aliasing constructor: the pointer shows the mcpStats but owns a share of the whole State. Every
// call returns the same object, so all callers share one tools_ list.
std::shared_ptr<mcpserver::Observer> Metrics::mcpObserver() const {
  // Shares the state's life: the observer may outlive this object inside the servers.
  return {state_, state_->mcp.get()};
}

std::shared_ptr<httpserver::Observer> Metrics::httpObserver() const {
  return {state_, state_->http.get()};
}

// Each call makes a new storeStats. A second one for the same store gets the same series back from
// Add, so both count into them.
std::shared_ptr<const httpclient::Observer> Metrics::storeObserver(std::string_view store) const {
  return std::make_shared<storeStats>(state_, store);
}

std::string Metrics::render() const {
  // The two histogram families and the process collector were never registered, so they are
  // appended after the registry's families.
  std::vector<prometheus::MetricFamily> families = state_->registry->Collect();
  for (const prometheus::Collectable* c : std::initializer_list<const prometheus::Collectable*>{
           &state_->callDuration, &state_->storeDuration, &state_->process}) {
    auto more = c->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tapwire::selfmetrics
