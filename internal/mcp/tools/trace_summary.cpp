#include "internal/mcp/tools/trace_summary.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "internal/mcp/tools/trace_search.hpp"

namespace tapwire::tools {

namespace {

using jaegerclient::RawSpan;
using jaegerclient::Tag;

constexpr std::string_view kCallOperation = "voip.call";
constexpr std::string_view kRtpOperation = "voip.rtp.stream";
constexpr std::string_view kSipRequestOperation = "voip.call.sip.request";
constexpr std::string_view kFraudAlertOperation = "voip.fraud.alert";
constexpr std::int64_t kDefaultLimit = 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal exponent of the first significant digit of a well-formed number text, clamped so
// that absurd exponents cannot overflow. Only its sign matters: it tells an overflow from an
// underflow when the double conversion reports the value out of range.
long long decimalMagnitude(std::string_view s) {
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  long long mag = 0;
  bool seen = false;  // a significant digit
  long long intDigits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (seen || s[i] != '0') {
      seen = true;
      ++intDigits;
    }
  }
  if (seen) {
    mag = intDigits - 1;
  } else if (i < s.size() && s[i] == '.') {
    long long zeros = 0;
    for (++i; i < s.size() && isDigit(s[i]); ++i) {
      if (s[i] != '0') {
        seen = true;
        break;
      }
      ++zeros;
    }
    mag = -zeros - 1;
  }
  if (!seen) return 0;  // zero is never out of range
  const std::size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    const bool neg = ex[0] == '-';
    if (ex[0] == '+' || ex[0] == '-') ex.remove_prefix(1);
    long long exp = 0;
    for (char c : ex) exp = std::min(exp * 10 + (c - '0'), 1'000'000LL);
    mag += neg ? -exp : exp;
  }
  return mag;
}

// The host part of a SIP address such as "<sip:4420794600@carrier.example:5060;transport=udp>":
// "carrier.example:5060". Empty when the text has no "@".
std::string_view sipHost(std::string_view addr) {
  const std::size_t at = addr.find('@');
  if (at == std::string_view::npos) return {};
  addr.remove_prefix(at + 1);
  return addr.substr(0, addr.find_first_of(";>"));
}

const Tag* findTag(const RawSpan& span, std::string_view key) {
  for (const Tag& t : span.Tags) {
    if (t.Key == key) return &t;
  }
  return nullptr;
}

// Sets trunk from the first INVITE a caller sent (later requests by the callee swap From and
// To) and the fraud members from the first alert.
void addRequestAndAlert(TraceSummary& out, const std::vector<RawSpan>& spans) {
  bool trunkDone = false, alertDone = false;
  for (const RawSpan& s : spans) {
    if (!trunkDone && s.OperationName == kSipRequestOperation) {
      const Tag* method = findTag(s, "sip.method");
      if (method != nullptr && method->Value == "INVITE") {
        trunkDone = true;
        if (const Tag* to = findTag(s, "sip.to")) out.Trunk = sipHost(to->Value);
      }
    } else if (!alertDone && s.OperationName == kFraudAlertOperation) {
      alertDone = true;
      for (const Tag& t : s.Tags) {
        if (t.Key == "voip.fraud.rule") {
          out.FraudRule = t.Value;
        } else if (t.Key == "voip.fraud.key") {
          out.FraudKey = t.Value;
        } else if (t.Key == "voip.fraud.value") {
          out.FraudValue = t.Value;
        } else if (t.Key == "voip.fraud.threshold") {
          out.FraudThreshold = t.Value;
        }
      }
    }
    if (trunkDone && alertDone) return;
  }
}

}  // namespace

const RawSpan* rootSpan(const std::vector<RawSpan>& spans) {
  const RawSpan* root = nullptr;
  for (const RawSpan& s : spans) {
    if (!s.ParentSpanID.empty() || s.Duration.count() < 0) continue;
    // ">=" lets the later of two equally long roots win.
    if (root == nullptr || s.Duration >= root->Duration) root = &s;
  }
  return root;
}

std::optional<double> parseTagFloat(std::string_view text) {
  // Checked by hand first: from_chars alone would take "inf", "nan" and, in hex mode, more.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && isDigit(text[i]); ++i) ++digits;
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  if (i != text.size()) return std::nullopt;

  const std::string_view num = text[0] == '+' ? text.substr(1) : text;  // from_chars takes "-" only
  double v = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (decimalMagnitude(text) >= 0) return std::nullopt;  // beyond the largest double
    return 0.0;                                            // below the smallest one
  }
  if (ec != std::errc() || end != num.data() + num.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

double mosFromTags(const std::vector<Tag>& tags) {
  for (const Tag& t : tags) {
    if (t.Key != "rtp.mos_avg") continue;
    if (auto v = parseTagFloat(t.Value)) return *v;
  }
  return 0;
}

double minMOS(const std::vector<RawSpan>& spans) {
  double worst = 0;
  for (const RawSpan& s : spans) {
    if (s.OperationName != kRtpOperation) continue;
    const double mos = mosFromTags(s.Tags);
    if (mos > 0 && (worst == 0 || mos < worst)) worst = mos;
  }
  return worst;
}

double maxSilenceRatio(const std::vector<RawSpan>& spans) {
  double worst = 0;
  for (const RawSpan& s : spans) {
    if (s.OperationName != kRtpOperation) continue;
    for (const Tag& t : s.Tags) {
      if (t.Key != "rtp.silence_ratio") continue;
      if (auto v = parseTagFloat(t.Value); v && *v > worst) worst = *v;
    }
  }
  return worst;
}

TraceSummary traceToSummary(std::string_view traceID, const std::vector<RawSpan>& spans) {
  TraceSummary out;
  out.TraceID = traceID;
  out.SpanCount = static_cast<std::int64_t>(spans.size());
  for (const RawSpan& s : spans) {
    if (out.TraceStart == kZeroInstant || s.StartTime < out.TraceStart)
      out.TraceStart = s.StartTime;
  }

  const RawSpan* root = rootSpan(spans);
  if (root != nullptr) {
    out.Tapwire = root->Tapwire;
    out.Operation = root->OperationName;
    out.StartTime = timeText(root->StartTime);
    out.Duration = durationText(root->Duration);
    const std::int64_t ns = root->Duration.count();
    out.DurationS =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  } else {
    out.StartTime = timeText(kZeroInstant);
    out.Duration = durationText(std::chrono::nanoseconds(0));
  }

  const RawSpan* call = root;
  for (const RawSpan& s : spans) {
    if (s.OperationName == kCallOperation) {
      call = &s;
      break;
    }
  }
  if (call != nullptr) {
    // A key that repeats takes its last value; a sensor id wins over its address.
    bool sensorByID = false;
    for (const Tag& t : call->Tags) {
      if (t.Key == "voip.call_id") {
        out.SIPCallID = t.Value;
      } else if (t.Key == "operation_id") {
        out.OperationID = t.Value;
      } else if (t.Key == "voip.call.state") {
        out.CallState = t.Value;
      } else if (t.Key == "voip.caller.number") {
        out.CallerNumber = t.Value;
      } else if (t.Key == "voip.callee.number") {
        out.CalleeNumber = t.Value;
      } else if (t.Key == "voip.sip.final_response") {
        out.FinalResponse = t.Value;
      } else if (t.Key == "voip.sip.termination_cause") {
        out.TerminationCause = t.Value;
      } else if (t.Key == "sensor.id") {
        out.Sensor = t.Value;
      } else if (t.Key == "sensor.ip" && !sensorByID) {
        out.Sensor = t.Value;
      }
      if (t.Key == "sensor.id") sensorByID = true;
    }
  }
  addRequestAndAlert(out, spans);

  out.MosMin = minMOS(spans);
  out.SilenceRatioMax = maxSilenceRatio(spans);
  return out;
}

bool numberMatches(std::string_view number, std::string_view mode, const TraceSummary& s) {
  const std::string_view sides[] = {s.CallerNumber, s.CalleeNumber};
  if (mode == "exact") {
    return number == sides[0] || number == sides[1];
  }
  if (mode == "contains") {
    return sides[0].find(number) != std::string_view::npos ||
           sides[1].find(number) != std::string_view::npos;
  }
  if (number.empty()) return false;
  for (std::string_view side : sides) {
    if (side.empty()) continue;
    if (side.size() >= number.size() ? side.ends_with(number) : number.ends_with(side)) {
      return true;
    }
  }
  return false;
}

bool passesNumber(const TraceSummary& s, const SearchTracesInput& input) {
  if (!input.Number) return true;
  return numberMatches(*input.Number, input.MatchMode ? *input.MatchMode : "suffix", s);
}

bool passesFilters(const TraceSummary& s, const SearchTracesInput& input) {
  if (!passesNumber(s, input)) return false;
  if (input.DurationGtS && !(s.DurationS > *input.DurationGtS)) return false;
  if (input.DurationLtS && !(s.DurationS < *input.DurationLtS)) return false;
  if (input.MosLt && !(s.MosMin != 0 && s.MosMin < *input.MosLt)) return false;
  if (input.MosGt && !(s.MosMin > *input.MosGt)) return false;
  if (input.SilenceGt && !(s.SilenceRatioMax > *input.SilenceGt)) return false;
  if (input.SilenceLt && !(s.SilenceRatioMax < *input.SilenceLt)) return false;
  return true;
}

void sortSummaries(std::vector<TraceSummary>& summaries, const SearchTracesInput& input) {
  const std::string_view by = input.OrderBy ? std::string_view(*input.OrderBy) : "";
  const bool asc = input.OrderDir && *input.OrderDir == "asc";
  if (by == "mos") {
    // A trace without MOS (a failed call, no media) is not a worst or best call: it goes after
    // every trace with one, whichever the direction.
    const auto unrated = std::stable_partition(summaries.begin(), summaries.end(),
                                               [](const TraceSummary& s) { return s.MosMin > 0; });
    std::stable_sort(summaries.begin(), unrated, [](const TraceSummary& a, const TraceSummary& b) {
      return a.MosMin < b.MosMin;
    });
    if (!asc) {
      std::reverse(summaries.begin(), unrated);
      std::reverse(unrated, summaries.end());
    }
    return;
  } else if (by == "duration") {
    std::stable_sort(
        summaries.begin(), summaries.end(),
        [](const TraceSummary& a, const TraceSummary& b) { return a.DurationS < b.DurationS; });
  } else {
    std::stable_sort(
        summaries.begin(), summaries.end(),
        [](const TraceSummary& a, const TraceSummary& b) { return a.StartTime < b.StartTime; });
  }
  if (!asc) std::reverse(summaries.begin(), summaries.end());
}

FetchPlan perTapwireLimit(std::size_t services, std::uint32_t scanBudget,
                          const SearchTracesInput& input) {
  FetchPlan plan;
  plan.resultLimit = input.Limit > 0 ? input.Limit : kDefaultLimit;
  const bool clientSide = input.OrderBy || input.Number || input.DurationGtS || input.DurationLtS ||
                          input.MosLt || input.MosGt || input.SilenceGt || input.SilenceLt;
  plan.fetchSize = plan.resultLimit;
  if (clientSide) {
    // 10 × limit saturates rather than wrapping for absurd limits; the budget caps it anyway.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t tenfold = plan.resultLimit > kMax / 10 ? kMax : plan.resultLimit * 10;
    plan.fetchSize = std::min<std::int64_t>(scanBudget, std::max<std::int64_t>(tenfold, 100));
  }
  // A plain search asks every service for the whole limit, so the limit is met whenever the
  // store holds that many; a client-side one pages on when a share falls short.
  if (services > 1 && clientSide) {
    plan.fetchSize = plan.fetchSize / static_cast<std::int64_t>(services) + 1;
  }
  return plan;
}

}  // namespace tapwire::tools
