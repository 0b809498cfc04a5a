#pragma once

// The metrics of the simulated sensors: every metric of the telemetry catalog, with the kind,
// labels and help text the catalog gives, fed by the world's events. The recorder walks time
// forward one slot at a time from the start of the world's history, so the values it shows
// at any instant are those a real agent would have counted by then; the same walk writes the
// history for backfilling and then keeps going live. Not safe for concurrent use: callers
// serialise access.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "demo/simulator/world.hpp"

namespace simulator {

// The metric store's form of an agent's name: dots become underscores.
std::string storeName(std::string_view name);

class Recorder {
 public:
  // Starts counting at from (a slot boundary at or after the world's history start; counters
  // are zero there). The demo counts from the start of the history; tests start later.
  explicit Recorder(const World& world);
  Recorder(const World& world, Micros from);

  // Takes in every slot that ends at or before t. Time only moves forward.
  void advanceTo(Micros t);
  // The instant the values stand at: the end of the last slot taken in.
  Micros at() const { return at_; }

  // The values now, in the text exposition format (version 0.0.4): per metric of the
  // catalog, in its order, # HELP and # TYPE lines and its series.
  std::string exposition() const;

  // Walks from the start of the history up to before (exclusive), keeping a sample of every
  // series each step, and writes them as OpenMetrics text ending with "# EOF". Samples are
  // grouped by series, timestamps in seconds; no TYPE lines, so names stay as exposed.
  // Returns the number of samples written.
  std::size_t writeHistory(std::ostream& out, Micros before, Micros step);

  std::size_t seriesCount() const { return series_.size(); }

  // The current value of one series, by its exposed name and full label text as exposed
  // ({sensor_ip="…",…}); NaN when there is none. For tests.
  double value(const std::string& name, const std::string& labels) const;

 private:
  struct series {
    std::string name;    // exposed name, with _bucket/_sum/_count for histograms
    std::string labels;  // "{a=\"x\",…}"
  };
  struct family {
    std::string name;  // exposed name without suffix
    std::string help;
    std::string kind;
    std::size_t first = 0, count = 0;  // its series
  };

  void build();
  std::size_t index(std::string_view metric, int sensor, const std::vector<std::string>& own);
  void add(std::string_view metric, int sensor, const std::vector<std::string>& own, double delta);
  void set(std::string_view metric, int sensor, const std::vector<std::string>& own, double v);
  void observe(std::string_view metric, int sensor, const std::vector<std::string>& own, double v);
  void takeSlot(std::int64_t k);
  void recordCall(const Call& c);

  const World& world_;
  std::vector<series> series_;
  std::vector<family> families_;
  std::vector<double> values_;
  std::unordered_map<std::string, std::size_t> byKey_;              // first series of a label set
  std::string scratch_;                                             // the key being looked up
  std::map<std::string, std::vector<double>, std::less<>> bounds_;  // histogram buckets

  std::int64_t next_ = 0;  // the next slot to take in
  Micros at_ = 0;
  std::multimap<Micros, Call> running_;  // calls begun and not yet ended, by end
};

}  // namespace simulator
