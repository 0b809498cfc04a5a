/*
 * Keeps one current value for every series the demo deployment exposes, across all the world's
 * sensors and every catalog metric, and advances them slot by slot from the world's events. build
 * lays each metric family out as one contiguous run of series, a histogram as its buckets, +Inf,
 * sum and count, and maps each label set's key to the index of its first series. takeSlot queues a
 * slot's calls until they end, records the ended ones, the keepalives, the gauges and Poisson
 * counters seeded per sensor and slot; advanceTo runs it for every whole slot up to a time.
 * exposition renders the current values, and writeHistory samples them at a step into OpenMetrics
 * text.
 */
#include "demo/simulator/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/platform/catalog/metrics.hpp"

namespace simulator {
namespace {

namespace catalog = tapwire::catalog;

// Stage names and their drop rates pair up by index, which the static_assert keeps the same
// length.
constexpr std::string_view kStages[] = {"capture", "detect",    "sip",      "rtp",
                                        "rtcp",    "cdr",       "dedup",    "defrag",
                                        "orphan",  "unmarshal", "classify", "readerr"};
// Packets each stage drops per slot and running call, on average.
constexpr double kStageDrops[] = {0.02, 0.01, 0.05, 0.3,  0.05, 0.005,
                                  0.2,  0.01, 0.4,  0.01, 0.02, 0.001};
static_assert(std::size(kStages) == std::size(kStageDrops));

constexpr std::string_view kSipService = "tapwire-sip";
constexpr std::string_view kRtpService = "tapwire-rtp";

// Salt for the per-sensor, per-slot random stream, so those draws differ from other streams mixed
// from the same seed.
enum salt : std::uint64_t { kPipeline = 5 };

// NaN and infinities use the exposition spellings; whole values below 1e15 print as integers, so
// 42.0 gives "42" while 2.5 gives "2.5", and the bound keeps the int64 conversion in range.
void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v)).ptr);
    return;
  }
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Used for the le label of bucket series.
std::string number(double v) {
  std::string out;
  appendNumber(out, v);
  return out;
}

// Bucket upper bounds per histogram; any name not listed gets the last list, which serves
// voip.keepalive.rtt_ms.
std::vector<double> bucketsOf(std::string_view metric) {
  if (metric == "voip.call.duration_s") return {5, 15, 30, 60, 120, 300, 600, 1800};
  if (metric == "voip.call.mos") return {1, 2, 2.5, 3, 3.5, 4, 4.5};
  if (metric == "voip.call.jitter_ms") return {5, 10, 20, 30, 50, 100};
  if (metric == "voip.call.loss_pct") return {0.5, 1, 2, 5, 10};
  if (metric == "voip.call.silence_ratio") return {0.1, 0.25, 0.5, 0.75, 0.9};
  return {5, 10, 20, 50, 100, 250};  // voip.keepalive.rtt_ms
}

std::string probeFrom(const Sensor& s) { return "sip:tapwire@" + s.ip; }
std::string probeTo(const Sensor& s) { return "sip:" + s.carrierDomain; }

// The values a sensor's series take for one of a metric's own labels.
std::vector<std::string> labelValues(std::string_view metric, std::string_view label,
                                     const Sensor& s) {
  // A label not listed gets one empty value, so it adds no extra tuples.
  if (label == "caller_domain") return {s.pbxDomain};
  if (label == "callee_domain") return {s.carrierDomain};
  if (label == "phase") return {"talk"};
  if (label == "result") return {"success", "timeout", "failed"};
  if (label == "from") return {probeFrom(s)};
  if (label == "to") return {probeTo(s)};
  if (label == "voip.codec") return {s.codec};
  if (label == "rtp.side") return {"a", "b"};
  if (label == "kind") return {"rtp_flow", "noise"};
  if (label == "stage") return {std::begin(kStages), std::end(kStages)};
  if (label == "voip.call.state") {
    // Only answered calls carry streams, and they end completed or by an RTP timeout.
    if (metric == "voip.call.loss_pct") return {"completed", "timeout"};
    return {"completed", "cancelled", "failed", "timeout"};
  }
  return {""};
}

// Every combination of a sensor's values for the metric's own labels, in label order.
std::vector<std::vector<std::string>> labelTuples(const catalog::Metric& m, const Sensor& s) {
  // tapwire_info has two fixed tuples, one per capture service with its filter.
  if (m.Name == "tapwire_info") {
    return {{s.version, s.interface, "udp port 5060 or udp port 5080", std::string(kSipService)},
            {s.version, s.interface, "udp portrange 10000-20000", std::string(kRtpService)}};
  }
  // Starts from one empty tuple and multiplies by each own label's values; labels 0 to 2 are the
  // sensor labels that build adds itself. Own labels result and rtp.side would give 3 × 2 = 6
  // tuples; no own labels give one empty tuple, one series per sensor.
  std::vector<std::vector<std::string>> out{{}};
  for (std::size_t i = 3; i < m.Labels.size(); ++i) {
    std::vector<std::vector<std::string>> grown;
    for (const auto& prefix : out) {
      for (const std::string& v : labelValues(m.Name, m.Labels[i], s)) {
        grown.push_back(prefix);
        grown.back().push_back(v);
      }
    }
    out = std::move(grown);
  }
  return out;
}

// Fills k with the look-up key of a label set; k keeps its buffer from call to call.
void key(std::string& k, std::string_view metric, int sensor, const std::vector<std::string>& own) {
  k.assign(metric);
  k += '|';
  k += static_cast<char>('0' + sensor);
  for (const std::string& v : own) {
    k += '|';
    k += v;
  }
}

}  // namespace

// Dots become underscores: "voip.calls.total" gives "voip_calls_total".
std::string storeName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

Recorder::Recorder(const World& world) : Recorder(world, world.historyStart()) {}

Recorder::Recorder(const World& world, Micros from) : world_(world) {
  build();
  // The start is clamped to the history start and rounded down to a slot; next_ is that slot's
  // index and at_ its start time.
  next_ = std::max(from, world_.historyStart()) / kSlot;
  at_ = next_ * kSlot;
}

// Series are appended in catalog order and, within a metric, by sensor and then tuple, so each
// family's series are contiguous from first for count entries.
void Recorder::build() {
  const auto& sensors = world_.sensors();
  for (const catalog::Metric& m : catalog::Metrics) {
    family f{storeName(m.Name), std::string(m.Description), std::string(m.Kind), series_.size(), 0};
    const bool histogram = m.Kind == "histogram";
    std::vector<double> bounds;
    if (histogram) {
      bounds = bucketsOf(m.Name);
      bounds_.emplace(std::string(m.Name), bounds);
    }
    for (int si = 0; si < static_cast<int>(sensors.size()); ++si) {
      const Sensor& s = sensors[static_cast<std::size_t>(si)];
      for (const auto& own : labelTuples(m, s)) {
        std::string labels = "sensor_ip=\"" + s.ip + "\",sensor_id=\"" + s.id +
                             "\",operation_id=\"" + s.tenant + "\"";
        for (std::size_t i = 0; i < own.size(); ++i)
          labels += "," + storeName(m.Labels[i + 3]) + "=\"" + own[i] + "\"";
        key(scratch_, m.Name, si, own);
        // The key maps to the label set's first series; for a histogram that is its lowest bucket,
        // and observe counts on the layout that follows.
        byKey_.emplace(scratch_, series_.size());
        if (!histogram) {
          series_.push_back({f.name, "{" + labels + "}"});
          continue;
        }
        for (double b : bounds)
          series_.push_back({f.name + "_bucket", "{" + labels + ",le=\"" + number(b) + "\"}"});
        series_.push_back({f.name + "_bucket", "{" + labels + ",le=\"+Inf\"}"});
        series_.push_back({f.name + "_sum", "{" + labels + "}"});
        series_.push_back({f.name + "_count", "{" + labels + "}"});
      }
    }
    f.count = series_.size() - f.first;
    families_.push_back(std::move(f));
  }
  // Every series starts at zero, counters and gauges alike.
  values_.assign(series_.size(), 0);
}

// An unknown key aborts the program instead of writing to some other series.
std::size_t Recorder::index(std::string_view metric, int sensor,
                            const std::vector<std::string>& own) {
  key(scratch_, metric, sensor, own);
  auto it = byKey_.find(scratch_);
  if (it == byKey_.end()) {
    std::fprintf(stderr, "simulator: no series %s\n", scratch_.c_str());
    std::abort();  // a label value outside labelValues: a bug in this program
  }
  return it->second;
}

void Recorder::add(std::string_view metric, int sensor, const std::vector<std::string>& own,
                   double delta) {
  values_[index(metric, sensor, own)] += delta;
}

void Recorder::set(std::string_view metric, int sensor, const std::vector<std::string>& own,
                   double v) {
  values_[index(metric, sensor, own)] = v;
}

// Buckets are cumulative: 3.2 into voip.call.mos raises the 3.5, 4 and 4.5 buckets and +Inf, adds
// 3.2 to the sum and 1 to the count.
void Recorder::observe(std::string_view metric, int sensor, const std::vector<std::string>& own,
                       double v) {
  const std::size_t first = index(metric, sensor, own);
  const std::vector<double>& bounds = bounds_.find(metric)->second;
  for (std::size_t i = 0; i < bounds.size(); ++i)
    if (v <= bounds[i]) values_[first + i] += 1;
  values_[first + bounds.size()] += 1;      // +Inf
  values_[first + bounds.size() + 1] += v;  // _sum
  values_[first + bounds.size() + 2] += 1;  // _count
}

// Every call counts toward the totals and the duration histogram; only answered calls add the
// per-side quality histograms.
void Recorder::recordCall(const Call& c) {
  const Sensor& s = world_.sensors()[static_cast<std::size_t>(c.sensor)];
  const std::vector<std::string> domains{s.pbxDomain, s.carrierDomain};
  add("voip.calls.total", c.sensor, domains, 1);
  if (c.answered()) add("voip.calls.answered", c.sensor, domains, 1);
  if (c.state == "failed") add("voip.calls.failed", c.sensor, domains, 1);
  if (c.state == "timeout" || c.state == "cancelled")
    add("voip.calls.timeout", c.sensor, domains, 1);
  observe("voip.call.duration_s", c.sensor, {c.state, s.pbxDomain, s.carrierDomain},
          static_cast<double>(c.end() - c.start) / kSecond);
  if (!c.answered()) return;
  // A side above 0.95 silence counts as silent; exactly one silent side is one-way audio, and
  // either side above 0.9 counts the call as muted.
  const bool silentA = c.a.silence > 0.95, silentB = c.b.silence > 0.95;
  if (c.a.silence > 0.9 || c.b.silence > 0.9)
    add("voip.calls.muted", c.sensor, {s.pbxDomain, s.carrierDomain, "talk"}, 1);
  if (silentA != silentB) add("voip.calls.one_way_audio", c.sensor, domains, 1);
  for (const auto& [side, st] : {std::pair{"a", &c.a}, std::pair{"b", &c.b}}) {
    const std::vector<std::string> own{s.codec, s.pbxDomain, s.carrierDomain, side};
    observe("voip.call.mos", c.sensor, own, st->mos);
    observe("voip.call.jitter_ms", c.sensor, own, st->jitterMs);
    observe("voip.call.loss_pct", c.sensor, {c.state, s.codec, s.pbxDomain, s.carrierDomain, side},
            st->lossPct);
    observe("voip.call.silence_ratio", c.sensor,
            {s.codec, s.pbxDomain, s.carrierDomain, side, "talk"}, st->silence);
  }
}

// A slot's calls wait in running_, keyed by end time, until a slot's end passes them, so a call's
// counters land in the slot it ends and it counts as active until then.
void Recorder::takeSlot(std::int64_t k) {
  const SlotEvents events = world_.slot(k);
  const Micros end = (k + 1) * kSlot;
  for (const Call& c : events.calls) running_.emplace(c.end(), c);
  while (!running_.empty() && running_.begin()->first < end) {
    recordCall(running_.begin()->second);
    running_.erase(running_.begin());
  }
  for (const Keepalive& p : events.keepalives) {
    const Sensor& s = world_.sensors()[static_cast<std::size_t>(p.sensor)];
    add("voip.keepalives.total", p.sensor, {p.result, probeFrom(s), probeTo(s)}, 1);
    if (p.result == "success")
      observe("voip.keepalive.rtt_ms", p.sensor, {probeFrom(s), probeTo(s)}, p.rttMs);
  }

  const auto& sensors = world_.sensors();
  // Uptime is measured from three days before the history start, so at the history start it reads
  // 259200 s.
  const double uptimeBase = static_cast<double>(world_.historyStart()) / kSecond - 3 * 86400.0;
  for (int si = 0; si < static_cast<int>(sensors.size()); ++si) {
    const Sensor& s = sensors[static_cast<std::size_t>(si)];
    // A running call counts as active; an answered call adds two streams once its answer time
    // falls before the slot's end.
    int active = 0, streams = 0;
    for (const auto& [callEnd, c] : running_) {
      if (c.sensor != si) continue;
      ++active;
      if (c.answered() && c.answerAt() < end) streams += 2;
    }
    set("voip.calls.active", si, {}, active);
    set("voip.rtp.streams.active", si, {}, streams);
    set("voip.registrations.active", si, {}, world_.activeRegistrations(si, end));
    set("tapwire_info", si,
        {s.version, s.interface, "udp port 5060 or udp port 5080", std::string(kSipService)}, 1);
    set("tapwire_info", si,
        {s.version, s.interface, "udp portrange 10000-20000", std::string(kRtpService)}, 1);

    // Seeded from the world seed, sensor and slot alone, so a slot gives the same draws whether
    // reached by history or by serving.
    Rng rng(mix(world_.seed(), kPipeline, static_cast<std::uint64_t>(si),
                static_cast<std::uint64_t>(k)));
    const double load = 1 + active;
    const bool lossy = si == World::kLossySensor && world_.lossyRoute().contains(end);
    for (std::size_t i = 0; i < std::size(kStages); ++i) {
      // On the lossy sensor while its lossy route covers the slot's end, the rtp stage drops five
      // times as often: 0.3 × load × 5.
      const double rate = kStageDrops[i] * load * (lossy && kStages[i] == "rtp" ? 5 : 1);
      add("tapwire.packets.dropped", si, {std::string(kStages[i])}, rng.poisson(rate));
    }
    add("tapwire.orphan.classified", si, {"rtp_flow"}, rng.poisson(0.3 * load));
    add("tapwire.orphan.classified", si, {"noise"}, rng.poisson(0.5));
    add("tapwire.pcap.kernel_drops", si, {}, rng.poisson(0.05 * load));
    add("tapwire.pcap.if_drops", si, {}, rng.poisson(0.002 * load));
    add("tapwire.redis.write_dropped", si, {}, rng.poisson(0.001 * load));
    add("tapwire.pipeline.watermark_pause_total", si, {}, rng.poisson(0.002 * load));
    add("tapwire.pipeline.watermark_drop_total", si, {}, rng.poisson(0.0002 * load));
    add("tapwire.sip.filtered", si, {}, rng.poisson(2 + 0.5 * load));

    // The spool fills with recordings and is rotated every twelve hours.
    const double cycle = static_cast<double>(end % (12 * kHour)) / static_cast<double>(12 * kHour);
    const double usage = std::round((35 + 25 * cycle + si) * 100) / 100;
    set("tapwire.spool.usage_gb", si, {}, usage);
    set("tapwire.spool.free_pct", si, {}, std::round((100 - usage / 2) * 100) / 100);

    const FraudSettings& f = s.fraud;
    set("tapwire.fraud.rcc.threshold", si, {}, f.rccThreshold);
    set("tapwire.fraud.rcc.window_s", si, {}, f.rccWindowS);
    set("tapwire.fraud.scd.min_duration_s", si, {}, f.scdMinDurationS);
    set("tapwire.fraud.scd.window_s", si, {}, f.scdWindowS);
    set("tapwire.fraud.hfr.pct", si, {}, f.hfrPct);
    set("tapwire.fraud.hfr.window_s", si, {}, f.hfrWindowS);
    set("tapwire.fraud.auth_flood.threshold", si, {}, f.authFloodThreshold);
    set("tapwire.fraud.auth_flood.window_s", si, {}, f.authFloodWindowS);

    // Open descriptors grow by three per active call, against a limit of 65536.
    const double fds = 90 + 3 * active;
    set("process.fd.open", si, {}, fds);
    set("process.fd.limit", si, {}, 65536);
    set("process.fd.ratio", si, {}, fds / 65536);
    set("process.memory.rss_bytes", si, {}, 160e6 + 350e3 * active + rng.below(1 << 20));
    set("process.memory.vsize_bytes", si, {}, 1.6e9 + 1e6 * active);
    // CPU seconds per slot scale with the slot's length and active calls; system time is 0.4 of
    // user time.
    const double cpu = static_cast<double>(kSlot) / kSecond * (0.04 + 0.004 * active);
    add("process.cpu.user_seconds_total", si, {}, cpu);
    add("process.cpu.system_seconds_total", si, {}, 0.4 * cpu);
    add("process.context_switches.voluntary_total", si, {}, rng.poisson(200 * load));
    add("process.context_switches.nonvoluntary_total", si, {}, rng.poisson(5 * load));
    add("process.page_faults.major_total", si, {}, rng.poisson(0.05));
    add("process.page_faults.minor_total", si, {}, rng.poisson(30 * load));
    add("process.io.read_bytes_total", si, {}, 4096.0 * rng.poisson(5));
    add("process.io.write_bytes_total", si, {}, 4096.0 * rng.poisson(2 + 40.0 * streams));
    set("process.threads", si, {}, 24 + std::min(active, 40) / 4);
    set("process.uptime_seconds", si, {}, static_cast<double>(end) / kSecond - uptimeBase);
    set("tapwire.overload.state", si, {},
        std::round(std::min(1.0, 0.03 + active / 150.0 + rng.between(0, 0.02)) * 1000) / 1000);
  }
  // Updated only after the whole slot is recorded, so next_ is always the first slot not yet
  // taken.
  next_ = k + 1;
  at_ = end;
}

// Takes each slot whose end is at or before t; with next_ at 5 it takes slot 5 only once 6 × kSlot
// ≤ t, so a partly elapsed slot waits.
void Recorder::advanceTo(Micros t) {
  while ((next_ + 1) * kSlot <= t) takeSlot(next_);
}

// Each family's HELP and TYPE lines come first, then its series; the reserve guesses 160 bytes per
// series.
std::string Recorder::exposition() const {
  std::string out;
  out.reserve(series_.size() * 160);
  for (const family& f : families_) {
    out += "# HELP " + f.name + " " + f.help + "\n";
    out += "# TYPE " + f.name + " " + f.kind + "\n";
    for (std::size_t i = f.first; i < f.first + f.count; ++i) {
      out += series_[i].name;
      out += series_[i].labels;
      out += ' ';
      appendNumber(out, values_[i]);
      out += '\n';
    }
  }
  return out;
}

// Samples are gathered point after point, since the recorder only moves forward, then written
// series after series, each series' samples together; the count returned is series times points.
std::size_t Recorder::writeHistory(std::ostream& out, Micros before, Micros step) {
  std::vector<Micros> times;
  std::vector<double> samples;  // point-major: samples of every series, point after point
  // The first sample is at_ rounded up to a multiple of step: with at_ at 125 s and a 60 s step it
  // is 180 s; samples stop before the given bound.
  for (Micros t = (at_ + step - 1) / step * step; t < before; t += step) {
    advanceTo(t);
    times.push_back(t);
    samples.insert(samples.end(), values_.begin(), values_.end());
  }
  std::string buf;
  std::size_t written = 0;
  for (std::size_t i = 0; i < series_.size(); ++i) {
    for (std::size_t p = 0; p < times.size(); ++p) {
      buf += series_[i].name;
      buf += series_[i].labels;
      buf += ' ';
      appendNumber(buf, samples[p * series_.size() + i]);
      buf += ' ';
      // Timestamps are whole seconds, divided in integers before the conversion.
      appendNumber(buf, static_cast<double>(times[p] / kSecond));
      buf += '\n';
      ++written;
    }
    // The buffer is written out whenever it passes 1 MiB, bounding its size.
    if (buf.size() > (1 << 20)) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  // OpenMetrics text must end with this marker.
  buf += "# EOF\n";
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  return written;
}

// A linear search on the exact name and label text; a series not found gives NaN.
double Recorder::value(const std::string& name, const std::string& labels) const {
  for (std::size_t i = 0; i < series_.size(); ++i)
    if (series_[i].name == name && series_[i].labels == labels) return values_[i];
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace simulator
