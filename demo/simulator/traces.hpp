#pragma once

// The traces of the simulated world, as a source for the trace store's Jaeger query service:
// every call, registration, keep-alive probe and fraud alert of the world becomes one trace,
// made when a search or a lookup asks for it. Spans appear once their trace has ended, as an agent
// reports them; nothing older than the world's history exists.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "demo/simulator/world.hpp"
#include "demo/tracestore/trace.hpp"

namespace simulator {

// The traces of one call, registration, probe or alert.
tracestore::Trace callTrace(const World& world, const Call& call);
tracestore::Trace registrationTrace(const World& world, const Registration& reg);
tracestore::Trace keepaliveTrace(const World& world, const Keepalive& probe);
tracestore::Trace alertTrace(const World& world, const FraudAlert& alert);

class WorldSource final : public tracestore::Source {
 public:
  // clock gives the current time; traces that end after it are not yet visible.
  WorldSource(const World& world, std::function<Micros()> clock);

  std::vector<std::string> services() const override;
  std::vector<std::string> operations(std::string_view service) const override;
  const tracestore::ProcessTags& processTags() const override { return processTags_; }
  void newestFirst(tracestore::Micros latest,
                   const std::function<bool(const tracestore::Trace&)>& visit) const override;
  tracestore::Micros maxSpanOffset() const override { return kLongestCall; }
  std::optional<tracestore::Trace> find(std::string_view normalID) const override;
  std::string answerText(const tracestore::Trace& trace) const override;

 private:
  const World& world_;
  std::function<Micros()> clock_;
  tracestore::ProcessTags processTags_;
};

// The system clock in microseconds.
Micros wallClock();

}  // namespace simulator
