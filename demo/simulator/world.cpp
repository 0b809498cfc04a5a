/*
 * Generates a deterministic simulated deployment: four sensors with fixed settings and, for any
 * slot k, the calls, registrations, keep-alive probes and fraud alerts each sensor sees in it.
 * Each slot is computed on its own from generators seeded by the world seed, the event kind, the
 * sensor and the slot number. The same slot therefore always comes out the same and can be rebuilt
 * without its neighbours. Traffic follows a daily curve in each sensor's local time. Incident
 * windows placed relative to the anchor (a lossy route, one-way audio bursts, a registration
 * flood, a 503 storm) shift outcomes on particular sensors. The hash, hex and random helpers here
 * also build the trace IDs.
 */
#include "demo/simulator/world.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace simulator {
namespace {

// Marks a window end that never arrives. A quarter of the type's maximum leaves headroom for
// adding durations to it.
constexpr Micros kForever = std::numeric_limits<Micros>::max() / 4;
// Period and length of the one-way audio bursts, both measured from 70 minutes before the anchor.
constexpr Micros kBurstEvery = 4 * kHour;
constexpr Micros kBurstLength = 8 * kMinute;
// The contact address of flood registrations and the key of the auth_flood alerts they raise.
constexpr char kFloodSource[] = "203.0.113.66";

// Salts that keep the draws of each kind of event apart.
enum salt : std::uint64_t { kCalls = 1, kRegistrations = 2, kProbes = 3, kAlerts = 4 };

// A sensor's number in World::slot is its position in this list, and that number also salts its
// random draws. Reordering the list therefore changes every generated event.
std::vector<Sensor> deployment() {
  // In World::slot these settings only supply the threshold and window written into each fraud
  // alert. The alerts themselves follow fixed schedules.
  const FraudSettings acme{.rccThreshold = 30,
                           .rccWindowS = 60,
                           .scdMinDurationS = 5,
                           .scdWindowS = 300,
                           .hfrPct = 50,
                           .hfrWindowS = 300,
                           .authFloodThreshold = 20,
                           .authFloodWindowS = 60};
  // globex runs without the short-call rule.
  const FraudSettings globex{.rccThreshold = 25,
                             .rccWindowS = 60,
                             .scdMinDurationS = 0,
                             .scdWindowS = 0,
                             .hfrPct = 40,
                             .hfrWindowS = 300,
                             .authFloodThreshold = 20,
                             .authFloodWindowS = 60};
  return {
      {.ip = "10.10.0.11",
       .id = "11",
       .tenant = "acme",
       .interface = "eth0",
       .version = "2.4.1",
       .pbxDomain = "pbx.acme.example",
       .carrierDomain = "sip.carrier-one.example",
       .carrierIP = "198.51.100.10",
       .codec = "PCMA",
       .callerPrefix = "55113004",
       .calleePrefix = "551199",
       .utcOffsetHours = -3,
       .peakCallsPerSecond = 0.25,
       .phones = 48,
       .fraud = acme},
      {.ip = "10.10.0.12",
       .id = "12",
       .tenant = "acme",
       .interface = "eth1",
       .version = "2.4.1",
       .pbxDomain = "pbx.acme.example",
       .carrierDomain = "sip.carrier-two.example",
       .carrierIP = "198.51.100.20",
       .codec = "PCMA",
       .callerPrefix = "55113005",
       .calleePrefix = "551198",
       .utcOffsetHours = -3,
       .peakCallsPerSecond = 0.2,
       .phones = 40,
       .fraud = acme},
      {.ip = "10.20.0.21",
       .id = "21",
       .tenant = "globex",
       .interface = "ens3",
       .version = "2.3.0",
       .pbxDomain = "pbx.globex.example",
       .carrierDomain = "sip.carrier-one.example",
       .carrierIP = "198.51.100.10",
       .codec = "PCMU",
       .callerPrefix = "44207946",
       .calleePrefix = "447700",
       .utcOffsetHours = 0,
       .peakCallsPerSecond = 0.2,
       .phones = 36,
       .fraud = globex},
      {.ip = "10.20.0.22",
       .id = "22",
       .tenant = "globex",
       .interface = "ens4",
       .version = "2.3.0",
       .pbxDomain = "pbx.globex.example",
       .carrierDomain = "trunk.carrier-three.example",
       .carrierIP = "203.0.113.30",
       .codec = "PCMU",
       .callerPrefix = "44207947",
       .calleePrefix = "447911",
       .utcOffsetHours = 0,
       .peakCallsPerSecond = 0.15,
       .phones = 30,
       .fraud = globex},
  };
}

// Division rounding toward negative infinity, for positive b. Example: floorDiv(-1, 10) is -1 and
// floorDiv(-10, 10) is -1, where plain division would give 0 and -1.
Micros floorDiv(Micros a, Micros b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Seconds as a double to whole microseconds, rounded to nearest.
Micros seconds(double s) { return static_cast<Micros>(std::llround(s * kSecond)); }

// count random decimal digits, each drawn from the generator in turn.
std::string digits(Rng& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>('0' + rng.below(10));
  return out;
}

// Rounds to two decimals, as the agents report quality figures.
double cents(double v) { return std::round(v * 100) / 100; }

// Draws one of two phone models: acme gets its own pair, and every other tenant gets the other
// pair.
const char* userAgent(const Sensor& s, Rng& rng) {
  static const char* const kAcme[] = {"Yealink SIP-T46S", "Poly VVX 450"};
  static const char* const kGlobex[] = {"Grandstream GXP2170", "Cisco CP-8841"};
  return s.tenant == "acme" ? kAcme[rng.below(2)] : kGlobex[rng.below(2)];
}

// Fills the ring and talk times, final response, state, termination and hang-up side for one
// outcome. Draws happen in a fixed order on the caller's generator, so adding or removing a draw
// here shifts every later call of the same sensor and slot.
void setOutcome(Call& c, Outcome o, Rng& rng) {
  c.outcome = o;
  switch (o) {
    case Outcome::Answered:
      c.ring = seconds(rng.between(2, 12));
      // Talk time is exponential with a 150 s mean, clamped to 4 s–30 min. uniform() is below 1,
      // so the log never sees zero. Example: u = 0.5 gives 150·ln 2 ≈ 104 s.
      c.talk = seconds(std::clamp(-150 * std::log(1 - rng.uniform()), 4.0, 1800.0));
      c.finalCode = 200;
      c.reason = "OK";
      c.state = "completed";
      c.termination = "normal_bye";
      c.hungUp = rng.chance(0.55) ? "caller" : "callee";
      // About 2 % of answered calls become RTP timeouts, which leaves their trace without a BYE.
      if (rng.chance(0.02)) {
        c.rtpTimeout = true;
        c.state = "timeout";
        c.termination = "rtp_timeout";
        c.hungUp = "unknown";
      }
      return;
    case Outcome::Busy:
      c.ring = seconds(rng.between(0.5, 2));
      c.finalCode = 486;
      c.reason = "Busy Here";
      c.state = "failed";
      c.hungUp = "callee";
      return;
    case Outcome::NoAnswer:
      c.ring = seconds(rng.between(30, 32));
      c.finalCode = 480;
      c.reason = "Temporarily Unavailable";
      c.state = "timeout";
      c.termination = "timeout";
      c.hungUp = "unknown";
      return;
    case Outcome::Cancelled:
      c.ring = seconds(rng.between(3, 25));
      c.finalCode = 487;
      c.reason = "Request Terminated";
      c.state = "cancelled";
      c.termination = "cancel";
      c.hungUp = "caller";
      return;
    case Outcome::ClientError: {
      static const std::pair<int, const char*> kCodes[] = {
          {404, "Not Found"}, {403, "Forbidden"}, {488, "Not Acceptable Here"}};
      const auto& [code, reason] = kCodes[rng.below(3)];
      c.ring = seconds(rng.between(0.1, 1));
      c.finalCode = code;
      c.reason = reason;
      c.state = "failed";
      c.hungUp = "callee";
      return;
    }
    case Outcome::ServerError: {
      static const std::pair<int, const char*> kCodes[] = {
          {503, "Service Unavailable"}, {500, "Server Internal Error"}, {502, "Bad Gateway"}};
      // 503 in 60 % of server errors; otherwise 500 or 502 with equal odds.
      const auto& [code, reason] = kCodes[rng.chance(0.6) ? 0 : 1 + rng.below(2)];
      c.ring = seconds(rng.between(0.1, 1));
      c.finalCode = code;
      c.reason = reason;
      c.state = "failed";
      c.hungUp = "callee";
      return;
    }
    case Outcome::GlobalError:
      c.ring = seconds(rng.between(0.5, 3));
      c.finalCode = 603;
      c.reason = "Decline";
      c.state = "failed";
      c.hungUp = "callee";
      return;
  }
}

// Cumulative cut-offs give answered 72 %, busy 7 %, no answer 6 %, cancelled 7 %, client error 4
// %, server error 3 % and global error 1 %.
Outcome drawOutcome(Rng& rng) {
  const double u = rng.uniform();
  if (u < 0.72) return Outcome::Answered;
  if (u < 0.79) return Outcome::Busy;
  if (u < 0.85) return Outcome::NoAnswer;
  if (u < 0.92) return Outcome::Cancelled;
  if (u < 0.96) return Outcome::ClientError;
  if (u < 0.99) return Outcome::ServerError;
  return Outcome::GlobalError;
}

Stream goodStream(Rng& rng) {
  Stream s;
  s.lossPct = cents(rng.between(0, 0.6));
  s.jitterMs = cents(rng.between(2, 12));
  // MOS falls with loss and jitter. Example: 0.4 % loss and 10 ms jitter give 4.45 − 0.1 − 0.1 =
  // 4.25, less up to 0.25 of noise.
  s.mos = cents(4.45 - 0.25 * s.lossPct - 0.01 * s.jitterMs - rng.between(0, 0.25));
  return s;
}

// Degraded figures for the lossy route: 5–12 % loss, 35–70 ms jitter and MOS 1.9–2.9, each drawn
// independently.
Stream lossyStream(Rng& rng) {
  Stream s;
  s.lossPct = cents(rng.between(5, 12));
  s.jitterMs = cents(rng.between(35, 70));
  s.mos = cents(rng.between(1.9, 2.9));
  return s;
}

}  // namespace

// Sixteen lowercase, zero-padded hex digits; the buffer has room for the terminating NUL. find
// parses exactly this form.
std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Folds four words into one 64-bit hash. Each word is combined into the running value, then
// stirred with the same multiply-xorshift finaliser Rng::next uses, so word order matters.
std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (std::uint64_t v : {a, b, c, d}) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
  }
  return h;
}

std::uint64_t Rng::next() {
  // A SplitMix64 step: the state advances by a fixed odd constant, and the output is a scrambled
  // copy of it.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The top 53 bits scaled by 2^-53, giving a double in [0, 1) that is never 1.
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Rng::between(double lo, double hi) { return lo + (hi - lo) * uniform(); }

// n must be positive; the value is taken by modulo.
int Rng::below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

// Below 30, Knuth's method counts how many uniforms can be multiplied before the product drops to
// e^-mean. Example: for mean 2 the limit is about 0.135. Zero or negative means give 0.
int Rng::poisson(double mean) {
  if (mean <= 0) return 0;
  if (mean > 30) {
    // Normal approximation: Knuth's product underflows for large means.
    const double u1 = 1 - uniform(), u2 = uniform();
    const double z = std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
    // Clamped at zero, since the normal tail can go negative.
    return std::max(0, static_cast<int>(std::lround(mean + z * std::sqrt(mean))));
  }
  const double limit = std::exp(-mean);
  int k = 0;
  for (double p = uniform(); p > limit; p *= uniform()) ++k;
  return k;
}

World::World(std::uint64_t seed, Micros anchor)
    : seed_(seed), anchor_(floorDiv(anchor, kSlot) * kSlot), sensors_(deployment()) {}

// The local hour is the UTC hour plus the offset, wrapped into [0, 24). Example: at 23:00 local,
// ((23−14)/4.5)² = 4 and e^-4 ≈ 0.018, so a 0.25/s sensor runs at 0.25·(0.2 + 0.015) ≈ 0.054 calls
// per second.
double World::callRate(int sensor, Micros t) const {
  const Sensor& s = sensors_[static_cast<std::size_t>(sensor)];
  const double hours = static_cast<double>(t) / static_cast<double>(kHour) + s.utcOffsetHours;
  const double hour = hours - 24 * std::floor(hours / 24);
  // Busiest in the early afternoon of the sensor's business day, a fifth of that at night.
  const double day = std::exp(-std::pow((hour - 14) / 4.5, 2));
  return s.peakCallsPerSecond * (0.2 + 0.8 * day);
}

// callRate/peak is at least 0.2, so share runs from 0.84 to 1. For 48 phones that is about 40 at
// night and 48 at 14:00 local.
int World::activeRegistrations(int sensor, Micros t) const {
  const Sensor& s = sensors_[static_cast<std::size_t>(sensor)];
  const double share = 0.8 + 0.2 * callRate(sensor, t) / s.peakCallsPerSecond;
  return static_cast<int>(std::lround(s.phones * share));
}

Window World::lossyRoute() const { return {anchor_ - 2 * kHour, kForever}; }

// The phase is counted from 70 minutes before the anchor, and floorDiv handles times before that
// point. Example: t = first + 4 h + 5 min gives into = 5 min, which is inside a burst.
bool World::oneWayBurst(Micros t) const {
  const Micros first = anchor_ - 70 * kMinute;
  const Micros into = t - first - floorDiv(t - first, kBurstEvery) * kBurstEvery;
  return into < kBurstLength;
}

// The burst of the 4-hour period holding t. It starts at or before t and may already be over.
Window World::oneWayBurstBefore(Micros t) const {
  const Micros first = anchor_ - 70 * kMinute;
  const Micros from = first + floorDiv(t - first, kBurstEvery) * kBurstEvery;
  return {from, from + kBurstLength};
}

Window World::registerFlood() const { return {anchor_ - 95 * kMinute, anchor_ - 80 * kMinute}; }

Window World::serviceUnavailableStorm() const {
  return {anchor_ - 40 * kMinute, anchor_ - 30 * kMinute};
}

// Each sensor gets one generator per event kind, seeded from the world seed, the kind, the sensor
// and k. Changing the draws of one kind therefore leaves the other kinds unchanged.
SlotEvents World::slot(std::int64_t k) const {
  SlotEvents out;
  const Micros t0 = k * kSlot;
  // Slots before the history start are empty, so a lookup for an older slot finds nothing.
  if (t0 < historyStart()) return out;
  // Rates are sampled once, at the slot midpoint.
  const Micros mid = t0 + kSlot / 2;
  for (int si = 0; si < static_cast<int>(sensors_.size()); ++si) {
    const Sensor& s = sensors_[static_cast<std::size_t>(si)];
    const auto sensorSalt = static_cast<std::uint64_t>(si);
    const auto slotSalt = static_cast<std::uint64_t>(k);

    Rng rng(mix(seed_, kCalls, sensorSalt, slotSalt));
    // The call count is Poisson, with mean equal to the rate times the slot length in seconds.
    const int calls = rng.poisson(callRate(si, mid) * static_cast<double>(kSlot) / kSecond);
    std::vector<Micros> starts;
    // Starts are uniform within the slot (kSlot must fit in an int for below). They are sorted so
    // a call's index follows its start order.
    for (int i = 0; i < calls; ++i) starts.push_back(t0 + rng.below(static_cast<int>(kSlot)));
    std::sort(starts.begin(), starts.end());
    for (int i = 0; i < calls; ++i) {
      Call c;
      c.sensor = si;
      c.slot = k;
      c.index = i;
      c.start = starts[static_cast<std::size_t>(i)];
      c.caller = s.callerPrefix + digits(rng, 4);
      c.callee = s.calleePrefix + digits(rng, 7);
      c.userAgent = userAgent(s, rng);
      Outcome o = drawOutcome(rng);
      // During the storm, the trouble sensor turns 85 % of calls into server errors. Any server
      // error there, forced or drawn, is then reported as 503.
      if (si == kTroubleSensor && serviceUnavailableStorm().contains(c.start) && rng.chance(0.85))
        o = Outcome::ServerError;
      setOutcome(c, o, rng);
      if (o == Outcome::ServerError && si == kTroubleSensor &&
          serviceUnavailableStorm().contains(c.start)) {
        c.finalCode = 503;
        c.reason = "Service Unavailable";
      }
      if (c.answered()) {
        const bool lossy = si == kLossySensor && lossyRoute().contains(c.start);
        c.a = lossy ? lossyStream(rng) : goodStream(rng);
        c.b = lossy ? lossyStream(rng) : goodStream(rng);
        c.a.silence = cents(rng.between(0.25, 0.55));
        c.b.silence = cents(rng.between(0.25, 0.55));
        // On the one-way sensor during a burst, 60 % of answered calls go nearly silent on side b.
        // Elsewhere, 1 call in 200 is muted on both sides.
        if (si == kOneWaySensor && oneWayBurst(c.start) && rng.chance(0.6)) {
          c.b.silence = cents(rng.between(0.97, 1.0));
        } else if (rng.chance(0.005)) {
          c.a.silence = cents(rng.between(0.92, 0.99));  // a call left on mute
          c.b.silence = cents(rng.between(0.92, 0.99));
        }
        c.a.ssrc = static_cast<std::uint32_t>(rng.next());
        c.b.ssrc = static_cast<std::uint32_t>(rng.next());
        // Even RTP ports from 10000 to 19998.
        c.a.port = 10000 + 2 * rng.below(5000);
        c.b.port = 10000 + 2 * rng.below(5000);
      }
      out.calls.push_back(std::move(c));
    }

    Rng reg(mix(seed_, kRegistrations, sensorSalt, slotSalt));
    // Each active phone renews about once an hour: expected renewals are active / 3600 times the
    // slot length in seconds.
    const double renewals = activeRegistrations(si, mid) / 3600.0 * kSlot / kSecond;
    const int regs = reg.poisson(renewals);
    const bool flood = si == kTroubleSensor && registerFlood().contains(t0);
    // While the flood window holds the slot start, the trouble sensor gets 20 to 30 extra failing
    // attempts.
    const int attempts = flood ? 20 + reg.below(11) : 0;
    std::vector<Registration> made;
    for (int i = 0; i < regs + attempts; ++i) {
      Registration r;
      r.sensor = si;
      r.slot = k;
      r.start = t0 + reg.below(static_cast<int>(kSlot));
      if (i < regs) {
        const int ext = 100 + reg.below(s.phones);
        r.aor = std::to_string(1000 + ext) + "@" + s.pbxDomain;
        r.contact = "sip:" + std::to_string(1000 + ext) + "@192.168." + std::to_string(10 + si) +
                    "." + std::to_string(ext) + ":5060";
        r.userAgent = userAgent(s, reg);
        const double u = reg.uniform();
        // 93 % renewals, 4 % new registrations and 3 % deregistrations, which carry expires 0.
        r.reason = u < 0.93 ? "renewed" : u < 0.97 ? "registered" : "deregister";
        r.expires = r.reason == "deregister" ? 0 : 3600;
      } else {
        const std::string user = "2" + digits(reg, 3);
        r.aor = user + "@" + s.pbxDomain;
        r.contact = "sip:" + user + "@" + kFloodSource + ":5060";
        r.userAgent = "friendly-scanner";
        r.authFailed = true;
        r.code = 403;
        r.reason = "failed";
      }
      made.push_back(std::move(r));
    }
    // Sorted by start before numbering, so indexes follow time, with genuine and flood entries
    // interleaved.
    std::sort(made.begin(), made.end(),
              [](const Registration& a, const Registration& b) { return a.start < b.start; });
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i].index = static_cast<int>(i);
      out.registrations.push_back(std::move(made[i]));
    }

    Rng probe(mix(seed_, kProbes, sensorSalt, slotSalt));
    // One probe every third slot per sensor, staggered so sensors fall on different slots. Its
    // start is offset by 1.3 s per sensor plus up to 0.2 s.
    if ((k + si) % 3 == 0) {
      Keepalive p;
      p.sensor = si;
      p.slot = k;
      p.start = t0 + si * 1'300'000 + probe.below(200'000);
      const bool lossy = si == kLossySensor && lossyRoute().contains(p.start);
      // Storm probes on the trouble sensor fail with 503. Otherwise timeouts run at 10 % on the
      // lossy route and 1 % elsewhere, and successes get an RTT of 60–140 ms or 8–30 ms
      // respectively.
      if (si == kTroubleSensor && serviceUnavailableStorm().contains(p.start)) {
        p.result = "failed";
        p.code = 503;
      } else if (probe.chance(lossy ? 0.1 : 0.01)) {
        p.result = "timeout";
      } else {
        p.result = "success";
        p.code = 200;
        p.rttMs = cents(lossy ? probe.between(60, 140) : probe.between(8, 30));
      }
      out.keepalives.push_back(std::move(p));
    }

    Rng alert(mix(seed_, kAlerts, sensorSalt, slotSalt));
    auto raise = [&](std::string rule, std::string key, double value, double threshold,
                     double window) {
      FraudAlert a;
      a.sensor = si;
      a.slot = k;
      // The index counts alerts of all sensors already made in this slot, so it is unique within
      // the slot.
      a.index = static_cast<int>(out.alerts.size());
      a.at = t0 + alert.below(static_cast<int>(kSlot));
      a.rule = std::move(rule);
      a.key = std::move(key);
      a.value = value;
      a.threshold = threshold;
      a.windowS = window;
      out.alerts.push_back(std::move(a));
    };
    // Once a minute while a rule's threshold stays exceeded.
    if (flood && k % 6 == 0)
      raise("auth_flood", kFloodSource, 140 + alert.below(40), s.fraud.authFloodThreshold,
            s.fraud.authFloodWindowS);
    // The failure-rate alert uses slots where k % 6 is 3, apart from the auth-flood slots.
    if (si == kTroubleSensor && serviceUnavailableStorm().contains(t0) && k % 6 == 3)
      raise("high_failure_rate", s.carrierIP, cents(alert.between(80, 90)), s.fraud.hfrPct,
            s.fraud.hfrWindowS);
    // A caller dialling in a loop, once a day.
    const Micros rcc = anchor_ - 6 * kHour - 10 * kMinute;
    // Fires on sensor 0 when the number of slots from rcc, rounded down, is a whole number of
    // days. C++ % keeps the dividend's sign, but a zero remainder still matches, so days before
    // rcc fire too.
    if (si == 0 && floorDiv(t0 - rcc, kSlot) % (24 * kHour / kSlot) == 0)
      raise("rapid_call_count", s.callerPrefix + "9999", 41, s.fraud.rccThreshold,
            s.fraud.rccWindowS);
  }
  return out;
}

}  // namespace simulator
