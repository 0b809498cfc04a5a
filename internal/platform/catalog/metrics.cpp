/*
 * Builds the telemetry catalog as compile-time constant tables and publishes it through two spans.
 * withCommon makes each label list by putting the three common labels in front of the metric's
 * own, and each Metric row holds a span into one of these arrays, which several rows may share.
 * Span operations work the same way: each SpanOp row views one attribute array defined above it.
 * Every row holds only string_views into literals and spans into arrays of static storage, so
 * nothing is allocated or freed at run time.
 */
#include "internal/platform/catalog/metrics.hpp"

#include <array>

namespace tapwire::catalog {
namespace {

// Every metric carries the sensor's identity and its operation (tenant) before its own labels.
template <class... Own>
constexpr std::array<std::string_view, 3 + sizeof...(Own)> withCommon(Own... own) {
  // The return type fixes the size at 3 plus the number of arguments, so withCommon() gives just
  // the three common labels and withCommon("kind") gives four; each argument becomes a string_view
  // of the literal it was called with.
  return {"sensor_ip", "sensor_id", "operation_id", std::string_view(own)...};
}

// Labels of most per-call counters, for example voip.calls.total: sensor_ip, sensor_id,
// operation_id, caller_domain, callee_domain, five in all. These arrays stay at namespace scope
// because the Metric rows keep spans into them, not copies, and a span into a shorter-lived array
// would dangle.
constexpr auto kCallLabels = withCommon("caller_domain", "callee_domain");
// kCallLabels plus phase, so voip.calls.muted carries six labels.
constexpr auto kMutedLabels = withCommon("caller_domain", "callee_domain", "phase");
// Keepalive counts split by result and by the two probe ends; the RTT histogram uses kRttLabels,
// which has from and to but no result.
constexpr auto kKeepaliveLabels = withCommon("result", "from", "to");
// Only the three common labels, for values kept per sensor such as voip.calls.active and the
// process.* rows.
constexpr auto kCommonOnly = withCommon();
// The call state comes first among the own labels, before the two domains; order here is the order
// the row publishes.
constexpr auto kDurationLabels = withCommon("voip.call.state", "caller_domain", "callee_domain");
// Used by both voip.call.mos and voip.call.jitter_ms; rtp.side separates the two streams of a
// call.
constexpr auto kStreamLabels =
    withCommon("voip.codec", "caller_domain", "callee_domain", "rtp.side");
// The stream labels with voip.call.state put in front; the test
// LabelsKeepTheirOwnOrderAfterTheCommonThree pins exactly this eight-label order.
constexpr auto kLossLabels =
    withCommon("voip.call.state", "voip.codec", "caller_domain", "callee_domain", "rtp.side");
// The stream labels with phase added last, for voip.call.silence_ratio.
constexpr auto kSilenceLabels =
    withCommon("voip.codec", "caller_domain", "callee_domain", "rtp.side", "phase");
constexpr auto kRttLabels = withCommon("from", "to");
// Four own labels that carry the sensor's version, interface, capture filter and service name.
constexpr auto kInfoLabels = withCommon("version", "interface", "bpf_filter", "service_name");
// One label naming the pipeline stage, used only by tapwire.packets.dropped.
constexpr auto kStageLabels = withCommon("stage");
constexpr auto kOrphanLabels = withCommon("kind");
// Row order is the published order. The tests require 51 rows, voip.calls.total first and
// tapwire.overload.state last, unique names, a Kind of counter, gauge or histogram, and a
// non-empty Description. Names mix dotted forms with the underscored tapwire_info and are kept as
// written; some descriptions hold non-ASCII characters (the en dash in the MOS range, the arrow
// and dashes in the watermark text), which must stay as their UTF-8 bytes.
constexpr Metric kMetrics[] = {
    {"voip.calls.total", "counter", kCallLabels, "Total completed calls"},
    {"voip.calls.answered", "counter", kCallLabels, "Calls answered with 200 OK"},
    {"voip.calls.failed", "counter", kCallLabels, "Calls terminated with 4xx/5xx/6xx"},
    {"voip.calls.timeout", "counter", kCallLabels, "Calls terminated by timeout or cancel"},
    {"voip.calls.muted", "counter", kMutedLabels,
     "Calls where silence ratio exceeds mute threshold"},
    {"voip.calls.one_way_audio", "counter", kCallLabels,
     "Calls where one stream is silent while the other is active"},
    {"voip.keepalives.total", "counter", kKeepaliveLabels, "OPTIONS keepalive probes completed"},
    {"voip.calls.active", "gauge", kCommonOnly, "Currently active calls"},
    {"voip.rtp.streams.active", "gauge", kCommonOnly, "Currently tracked RTP streams"},
    {"voip.registrations.active", "gauge", kCommonOnly, "Currently active SIP registrations"},
    {"voip.call.duration_s", "histogram", kDurationLabels, "Call duration in seconds"},
    {"voip.call.mos", "histogram", kStreamLabels, "Mean Opinion Score (1.0–4.5)"},
    {"voip.call.jitter_ms", "histogram", kStreamLabels, "Average RTP jitter in milliseconds"},
    {"voip.call.loss_pct", "histogram", kLossLabels, "RTP packet loss percentage"},
    {"voip.call.silence_ratio", "histogram", kSilenceLabels,
     "Fraction of packets classified as silent"},
    {"voip.keepalive.rtt_ms", "histogram", kRttLabels,
     "Round-trip time of successful keepalive probes in ms"},
    {"tapwire_info", "gauge", kInfoLabels, "Sensor identity and configuration (value always 1)."},
    {"tapwire.packets.dropped", "counter", kStageLabels,
     "Packets dropped by pipeline stage (capture, detect, sip, rtp, rtcp, cdr, dedup, defrag, "
     "orphan, unmarshal, classify, readerr)"},
    {"tapwire.orphan.classified", "counter", kOrphanLabels,
     "TTL-expired orphan RTP packets split by kind: rtp_flow (genuine RTP lacking signaling) vs "
     "noise (other traffic that reused the capture port range)"},
    {"tapwire.pcap.kernel_drops", "gauge", kCommonOnly,
     "Packets dropped by the kernel/libpcap ring buffer (pcap.Stats Dropped, ps_drop) — invisible "
     "to pipeline counters"},
    {"tapwire.pcap.if_drops", "gauge", kCommonOnly,
     "Packets dropped by the interface/NIC (pcap.Stats IfDropped, ps_ifdrop)"},
    {"tapwire.redis.write_dropped", "counter", kCommonOnly,
     "Redis write tasks dropped because the per-worker redisWriteCh was full (backpressure relief "
     "— sipLoop never blocks on Redis)"},
    {"tapwire.pipeline.watermark_pause_total", "counter", kCommonOnly,
     "Times captureLoop entered watermark-pause (blocking send) because the capture→detect channel "
     "crossed the high watermark — backpressure to the kernel ring (drops surface as "
     "tapwire.pcap.kernel_drops, not userspace)"},
    {"tapwire.pipeline.watermark_drop_total", "counter", kCommonOnly,
     "Packets shed by the backpressure circuit breaker (in-flight + drained backlog) when a "
     "blocking send stayed stuck longer than TAPWIRE_BACKPRESSURE_TIMEOUT_S — emergency load "
     "shedding to prevent OOM when downstream is deadlocked"},
    {"tapwire.sip.filtered", "counter", kCommonOnly,
     "SIP packets intentionally discarded before processing (OPTIONS, NOTIFY, SUBSCRIBE, PUBLISH, "
     "MESSAGE)"},
    {"tapwire.spool.usage_gb", "gauge", kCommonOnly, "Spool directory disk usage in gigabytes"},
    {"tapwire.spool.free_pct", "gauge", kCommonOnly, "Spool directory free space percentage"},
    {"tapwire.fraud.rcc.threshold", "gauge", kCommonOnly,
     "Rapid call count threshold (0=disabled)"},
    {"tapwire.fraud.rcc.window_s", "gauge", kCommonOnly, "Rapid call count window in seconds"},
    {"tapwire.fraud.scd.min_duration_s", "gauge", kCommonOnly,
     "Short call duration threshold (0=disabled)"},
    {"tapwire.fraud.scd.window_s", "gauge", kCommonOnly, "Short call pattern window in seconds"},
    {"tapwire.fraud.hfr.pct", "gauge", kCommonOnly, "High failure rate threshold % (0=disabled)"},
    {"tapwire.fraud.hfr.window_s", "gauge", kCommonOnly, "High failure rate window in seconds"},
    {"tapwire.fraud.auth_flood.threshold", "gauge", kCommonOnly,
     "Auth flood threshold (0=disabled)"},
    {"tapwire.fraud.auth_flood.window_s", "gauge", kCommonOnly, "Auth flood window in seconds"},
    {"process.fd.open", "gauge", kCommonOnly, "Open file descriptors"},
    {"process.fd.limit", "gauge", kCommonOnly, "Soft file descriptor limit"},
    {"process.fd.ratio", "gauge", kCommonOnly, "Ratio of open to limit (0–1)"},
    {"process.memory.rss_bytes", "gauge", kCommonOnly, "Resident set size in bytes"},
    {"process.memory.vsize_bytes", "gauge", kCommonOnly, "Virtual memory size in bytes"},
    {"process.cpu.user_seconds_total", "counter", kCommonOnly, "Total user CPU time in seconds"},
    {"process.cpu.system_seconds_total", "counter", kCommonOnly,
     "Total system CPU time in seconds"},
    {"process.context_switches.voluntary_total", "counter", kCommonOnly,
     "Voluntary context switches"},
    {"process.context_switches.nonvoluntary_total", "counter", kCommonOnly,
     "Nonvoluntary context switches"},
    {"process.page_faults.major_total", "counter", kCommonOnly,
     "Major page faults (disk I/O required)"},
    {"process.page_faults.minor_total", "counter", kCommonOnly, "Minor page faults (no disk I/O)"},
    {"process.io.read_bytes_total", "counter", kCommonOnly, "Bytes read from storage"},
    {"process.io.write_bytes_total", "counter", kCommonOnly, "Bytes written to storage"},
    {"process.threads", "gauge", kCommonOnly, "Number of OS threads"},
    {"process.uptime_seconds", "gauge", kCommonOnly, "Seconds since process start"},
    {"tapwire.overload.state", "gauge", kCommonOnly,
     "Worst-case overload pressure in [0,1] across the agent's registered resources (for example "
     "heap against the memory limit): 0 means idle, 1 saturated; the agent's Redis flush loop "
     "sheds load as it rises"},
};

// Attributes of the root call span, 14 rows; sensor.ip here is one of four rows with that key
// across the operations, each with its own description.
constexpr SpanAttr kCallAttrs[] = {
    {"voip.call_id", "Unique call identifier (trace_id)"},
    {"voip.call.state", "completed | cancelled | failed | timeout"},
    {"voip.caller.number", "Calling party number"},
    {"voip.callee.number", "Called party number"},
    {"voip.call.duration_s", "Total duration in seconds"},
    {"voip.call.connect_duration_s", "Connected duration (answer to BYE)"},
    {"voip.call.ring_time_s", "Post-dial delay in seconds"},
    {"voip.sip.final_response", "Last SIP response code"},
    {"voip.sip.termination_cause", "normal_bye | cancel | timeout | rtp_timeout"},
    {"voip.sip.who_hung_up", "caller | callee | unknown"},
    {"voip.recording.pcap", "Whether a PCAP was saved"},
    {"voip.recording.audio", "Whether audio was saved"},
    {"sensor.ip", "IP of the capturing sensor"},
    {"sensor.id", "Numeric sensor ID"},
};
// sip.from and sip.to appear again under the response span, as separate rows.
constexpr SpanAttr kSipRequestAttrs[] = {
    {"sip.method", "SIP method (INVITE, BYE, CANCEL, OPTIONS, etc.)"},
    {"sip.from", "SIP From header"},
    {"sip.to", "SIP To header"},
    {"sip.user_agent", "User-Agent header"},
    {"sip.sdp.media.codec", "Codec from SDP (if present)"},
};
// sip.response_code and sip.reason here are repeated, with other descriptions, under the register
// transaction span.
constexpr SpanAttr kSipResponseAttrs[] = {
    {"sip.response_code", "SIP response code"},
    {"sip.reason", "SIP reason phrase"},
    {"sip.cseq_method", "CSeq method of the response"},
    {"sip.from", "SIP From header"},
    {"sip.to", "SIP To header"},
};
// Ten rows; rtp.mos_avg is the fourth, and the test reads it by position (SpanOps[3].KeyAttrs[3]),
// so reordering this array or kSpanOps changes what that check sees.
constexpr SpanAttr kRtpStreamAttrs[] = {
    {"rtp.side", "a = caller stream, b = callee stream"},
    {"rtp.ssrc", "RTP SSRC identifier"},
    {"rtp.codec", "Codec name (PCMU, PCMA, opus, etc.)"},
    {"rtp.mos_avg", "Mean Opinion Score (1.0–4.5)"},
    {"rtp.loss_pct", "Packet loss percentage"},
    {"rtp.jitter_avg_ms", "Average jitter in milliseconds"},
    {"rtp.silence_ratio", "Fraction of packets classified as silent (0–1)"},
    {"rtp.src_ip", "Source IP:port"},
    {"rtp.dst_ip", "Destination IP:port"},
    {"sensor.ip", "IP of the sensor that captured this stream"},
};
// Eight rows, ending with sensor.ip.
constexpr SpanAttr kRegisterAttrs[] = {
    {"voip.register.aor", "Address of record (user@domain)"},
    {"voip.register.contact_ip", "Contact URI"},
    {"voip.register.user_agent", "UA string of the registering device"},
    {"voip.register.expires_s", "Requested expiry in seconds"},
    {"voip.register.auth_failed", "Whether authentication failed"},
    {"voip.register.response_code", "Final SIP response code"},
    {"voip.register.reason", "registered | renewed | deregister | failed"},
    {"sensor.ip", "IP of the capturing sensor"},
};
// Only two rows: the code and the reason of each transaction.
constexpr SpanAttr kRegisterTransactionAttrs[] = {
    {"sip.response_code", "SIP response code for this transaction"},
    {"sip.reason", "SIP reason phrase"},
};
// Six rows; rtp_ms is described as set only on success.
constexpr SpanAttr kKeepaliveAttrs[] = {
    {"keepalive.from", "Source URI of the probe"},
    {"keepalive.to", "Destination URI of the probe"},
    {"keepalive.result", "success | timeout | failed"},
    {"keepalive.rtt_ms", "Round-trip time in ms (only on success)"},
    {"sip.response_code", "SIP response code (if received)"},
    {"sensor.ip", "IP of the capturing sensor"},
};
// Five rows with no sensor.ip, so the four sensor.ip rows come from the call, stream, register and
// keepalive spans.
constexpr SpanAttr kFraudAlertAttrs[] = {
    {"voip.fraud.rule", "rapid_call_count | short_call_pattern | high_failure_rate | auth_flood"},
    {"voip.fraud.key", "Caller number or IP that triggered the alert"},
    {"voip.fraud.value", "Observed value at time of alert"},
    {"voip.fraud.threshold", "Configured threshold"},
    {"voip.fraud.window_s", "Detection window in seconds"},
};
// Order matters: the tests expect voip.call first, voip.fraud.alert last and attribute counts 14,
// 5, 5, 10, 8, 2, 6, 5 in this order. Each row's span takes its size from the array it is built
// from, so adding an attribute changes only that array and the expected count.
constexpr SpanOp kSpanOps[] = {
    {"voip.call", "Root span covering the full call lifetime. One per call.", kCallAttrs},
    {"voip.call.sip.request",
     "Child of voip.call. One per SIP request (INVITE, BYE, CANCEL, etc.).", kSipRequestAttrs},
    {"voip.call.sip.response", "Child of voip.call. One per SIP response (200, 401, 486, etc.).",
     kSipResponseAttrs},
    {"voip.rtp.stream",
     "Child of voip.call. One per RTP stream (side a = caller, side b = callee).", kRtpStreamAttrs},
    {"voip.register", "Registration lifecycle span covering all SIP transactions for one REGISTER.",
     kRegisterAttrs},
    {"voip.register.transaction",
     "Child of voip.register. One per SIP transaction within the registration.",
     kRegisterTransactionAttrs},
    {"voip.keepalive", "OPTIONS probe span covering request to response.", kKeepaliveAttrs},
    {"voip.fraud.alert", "Fraud detection alert span emitted when a rule threshold is exceeded.",
     kFraudAlertAttrs},
};

}  // namespace

// constinit makes the compiler reject any initializer that would have to run at startup, so these
// spans are set before any dynamic initialization in another file reads them. Each span takes its
// length from the array, so adding a row needs no count changed here, only in the tests.
constinit const std::span<const Metric> Metrics{kMetrics};
// Same as Metrics: fixed at compile time, eight rows viewed from kSpanOps.
constinit const std::span<const SpanOp> SpanOps{kSpanOps};

}  // namespace tapwire::catalog
