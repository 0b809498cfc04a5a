#pragma once

// The traces of the simulated world, as a source for the fake Jaeger query service: every call,
// registration, keep-alive probe and fraud alert of the world becomes one trace, made when a
// search or a lookup asks for it. Spans appear once their trace has ended, as an agent reports
// them; nothing older than the world's history exists.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "demo/simulator/world.hpp"
#include "testutil/fakejaeger/dataset.hpp"

namespace simulator {

// The traces of one call, registration, probe or alert.
fakejaeger::Trace callTrace(const World& world, const Call& call);
fakejaeger::Trace registrationTrace(const World& world, const Registration& reg);
fakejaeger::Trace keepaliveTrace(const World& world, const Keepalive& probe);
fakejaeger::Trace alertTrace(const World& world, const FraudAlert& alert);

class WorldSource final : public fakejaeger::Source {
 public:
  // clock gives the current time; traces that end after it are not yet visible.
  WorldSource(const World& world, std::function<Micros()> clock);

  std::vector<std::string> services() const override;
  const fakejaeger::ProcessTags& processTags() const override { return processTags_; }
  void newestFirst(fakejaeger::Micros latest,
                   const std::function<bool(const fakejaeger::Trace&)>& visit) const override;
  fakejaeger::Micros maxSpanOffset() const override { return kLongestCall; }
  std::optional<fakejaeger::Trace> find(std::string_view normalID) const override;
  std::string answerText(const fakejaeger::Trace& trace) const override;

 private:
  const World& world_;
  std::function<Micros()> clock_;
  fakejaeger::ProcessTags processTags_;
};

// The system clock in microseconds.
Micros wallClock();

}  // namespace simulator
