#pragma once

// The simulated tapwire deployment: its sensors and tenants, and everything that happens on
// them, made on demand from a seed and an anchor instant. Whatever asks for a stretch of time
// (the metric recorder, the trace store) gets the same calls, registrations, probes and alerts,
// so metrics and traces agree. Incidents are placed relative to the anchor (the moment the
// world was first started), so a world restarted with the same anchor and seed is the same
// world. A World is immutable and safe to share between threads.

#include <cstdint>
#include <string>
#include <vector>

namespace simulator {

using Micros = std::int64_t;  // microseconds since the Unix epoch

inline constexpr Micros kSecond = 1'000'000;
inline constexpr Micros kMinute = 60 * kSecond;
inline constexpr Micros kHour = 60 * kMinute;
// Events are made per slot of this length; a slot's events depend on nothing else.
inline constexpr Micros kSlot = 10 * kSecond;
// How much history the world holds before its anchor.
inline constexpr Micros kHistory = 24 * kHour;
// The longest call (ring plus talk); searches look this far back for calls still running.
inline constexpr Micros kLongestCall = 32 * kSecond + 30 * kMinute;

struct FraudSettings {
  double rccThreshold = 0, rccWindowS = 0;
  double scdMinDurationS = 0, scdWindowS = 0;
  double hfrPct = 0, hfrWindowS = 0;
  double authFloodThreshold = 0, authFloodWindowS = 0;
};

struct Sensor {
  std::string ip;
  std::string id;
  std::string tenant;  // its operation_id
  std::string interface;
  std::string version;
  std::string pbxDomain;      // where its calls come from (caller_domain)
  std::string carrierDomain;  // the trunk its calls go to (callee_domain)
  std::string carrierIP;
  std::string codec;
  std::string callerPrefix;  // the tenant's numbers: prefix plus four digits
  std::string calleePrefix;  // the numbers it dials: prefix plus seven digits
  int utcOffsetHours = 0;    // its business day, for the daily rhythm
  double peakCallsPerSecond = 0;
  int phones = 0;
  FraudSettings fraud;
};

enum class Outcome { Answered, Busy, NoAnswer, Cancelled, ClientError, ServerError, GlobalError };

struct Stream {
  double mos = 0;
  double jitterMs = 0;
  double lossPct = 0;
  double silence = 0;
  std::uint32_t ssrc = 0;
  int port = 0;
};

struct Call {
  int sensor = 0;
  std::int64_t slot = 0;
  int index = 0;  // within the slot and sensor
  Micros start = 0;
  Micros ring = 0;  // INVITE to final response
  Micros talk = 0;  // answer to BYE; 0 when not answered
  Outcome outcome = Outcome::Answered;
  int finalCode = 200;
  std::string reason;  // of the final response
  std::string state;   // completed, cancelled, failed, timeout
  std::string termination;
  std::string hungUp;
  std::string caller;
  std::string callee;
  std::string userAgent;
  bool rtpTimeout = false;
  Stream a, b;  // caller and callee streams, when answered

  bool answered() const { return outcome == Outcome::Answered; }
  Micros answerAt() const { return start + ring; }
  Micros end() const { return start + ring + talk; }
};

struct Registration {
  int sensor = 0;
  std::int64_t slot = 0;
  int index = 0;
  Micros start = 0;
  std::string aor;
  std::string contact;
  std::string userAgent;
  int expires = 3600;
  bool authFailed = false;
  int code = 200;
  std::string reason;  // registered, renewed, deregister, failed
};

struct Keepalive {
  int sensor = 0;
  std::int64_t slot = 0;
  Micros start = 0;
  std::string result;  // success, timeout, failed
  double rttMs = 0;    // on success
  int code = 0;        // 0: no answer
};

struct FraudAlert {
  int sensor = 0;
  std::int64_t slot = 0;
  int index = 0;
  Micros at = 0;
  std::string rule;
  std::string key;
  double value = 0;
  double threshold = 0;
  double windowS = 0;
};

// Everything that starts within one slot, for every sensor, in start order per kind.
struct SlotEvents {
  std::vector<Call> calls;
  std::vector<Registration> registrations;
  std::vector<Keepalive> keepalives;
  std::vector<FraudAlert> alerts;
};

struct Window {
  Micros from = 0;
  Micros to = 0;  // exclusive
  bool contains(Micros t) const { return t >= from && t < to; }
};

class World {
 public:
  // anchor is rounded down to a whole slot.
  World(std::uint64_t seed, Micros anchor);

  std::uint64_t seed() const { return seed_; }
  Micros anchor() const { return anchor_; }
  // The first slot with events: kHistory before the anchor.
  Micros historyStart() const { return anchor_ - kHistory; }
  const std::vector<Sensor>& sensors() const { return sensors_; }

  // The events that start within slot k ([k * kSlot, (k + 1) * kSlot)); none before the
  // history. The same k always gives the same events.
  SlotEvents slot(std::int64_t k) const;

  // Calls per second a sensor places at instant t, before incidents.
  double callRate(int sensor, Micros t) const;
  // Registrations active on a sensor at instant t.
  int activeRegistrations(int sensor, Micros t) const;

  // The scripted incidents (sensor indexes into sensors()).
  static constexpr int kLossySensor = 1;     // its carrier route loses packets: MOS below 3
  static constexpr int kOneWaySensor = 2;    // bursts of one-way audio
  static constexpr int kTroubleSensor = 3;   // REGISTER flood, then a 503 storm from its trunk
  Window lossyRoute() const;                 // from two hours before the anchor, for good
  bool oneWayBurst(Micros t) const;          // eight minutes every four hours
  Window oneWayBurstBefore(Micros t) const;  // the last burst that began before t
  Window registerFlood() const;
  Window serviceUnavailableStorm() const;

 private:
  std::uint64_t seed_;
  Micros anchor_;
  std::vector<Sensor> sensors_;
};

// 16 lower-case hex digits.
std::string hex16(std::uint64_t v);

// A well-mixed 64-bit hash of its inputs (splitmix64 steps).
std::uint64_t mix(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0, std::uint64_t d = 0);

// A small deterministic random source: the same seed gives the same draws on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform();                      // [0, 1)
  double between(double lo, double hi);  // [lo, hi)
  int below(int n);                      // [0, n)
  int poisson(double mean);
  bool chance(double p) { return uniform() < p; }

 private:
  std::uint64_t state_;
};

}  // namespace simulator
