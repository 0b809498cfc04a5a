#include "internal/mcp/tools/call_flow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "internal/mcp/tools/answer_budget.hpp"
#include "internal/mcp/tools/jaeger.hpp"
#include "internal/mcp/tools/sip_headers.hpp"
#include "internal/mcp/tools/trace_summary.hpp"
#include "internal/mcp/tools/trace_tree.hpp"
#include "lib/base/numfmt.hpp"
#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"

namespace tapwire::tools {
namespace {

using jaegerclient::Instant;
using jaegerclient::RawSpan;

constexpr std::string_view kCallOp = "voip.call";
constexpr std::string_view kRequestOp = "voip.call.sip.request";
constexpr std::string_view kResponseOp = "voip.call.sip.response";
constexpr std::string_view kStreamOp = "voip.rtp.stream";

// Texts taken from spans are cut: a reason phrase or a URI is short in any real call, and a
// span that carries a megabyte in one must not make the answer a megabyte.
constexpr std::size_t kMaxText = 120;
constexpr std::size_t kMaxLabel = 60;
// Failed answers named in one finding.
constexpr std::size_t kMaxFailedNamed = 3;

// The last value of a tag, as the tree shows it; nullptr when the span has none.
const std::string* tagOf(const RawSpan& s, std::string_view key) {
  for (auto it = s.Tags.rbegin(); it != s.Tags.rend(); ++it)
    if (it->Key == key) return &it->Value;
  return nullptr;
}

std::string_view tagText(const RawSpan& s, std::string_view key) {
  const std::string* v = tagOf(s, key);
  return v == nullptr ? std::string_view() : std::string_view(*v);
}

std::optional<double> tagNumber(const RawSpan& s, std::string_view key) {
  const std::string* v = tagOf(s, key);
  if (v == nullptr) return std::nullopt;
  return parseTagFloat(*v);
}

// Cuts s to at most max bytes on a UTF-8 character boundary, "..." marking a cut.
std::string clip(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max - 3;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

// The party a From or To header names, as user@host, cut for the answer.
std::string partyOf(std::string_view header) { return clip(sipParty(header), kMaxText); }

// One SIP message of the call, in the terms the flow needs.
struct sipMessage {
  const RawSpan* span;
  bool request;
  std::string_view method;  // a request's method, a response's CSeq method
  std::int64_t code = 0;    // 0 for a request, or a code that is not a number
  std::string_view codeText;
  std::string_view reason;
  char from = 0;  // 'a' or 'b': who sent it
};

char other(char side) { return side == 'a' ? 'b' : 'a'; }

bool answersInvite(const sipMessage& m) {
  return !m.request && (m.method.empty() || m.method == "INVITE");
}

// Milliseconds from a to b, rounded.
std::int64_t msBetween(Instant a, Instant b) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(b - a + (b >= a ? microseconds(500) : -microseconds(500)))
      .count();
}

double secondsBetween(Instant a, Instant b) { return static_cast<double>(msBetween(a, b)) / 1000; }

double roundMs(double seconds) { return std::round(seconds * 1000) / 1000; }

// "12.5 s", "3 min 12 s", "2 h 5 min": how long a gap lasted, for a note.
std::string gapText(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  if (s < 60) return base::formatFloat(static_cast<double>(ms / 100) / 10) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

std::string percent(double ratio) { return std::to_string(std::lround(ratio * 100)) + "%"; }

std::string label(const sipMessage& m) {
  if (m.request) return std::string(m.method);
  std::string out(m.code != 0 ? std::to_string(m.code) : std::string(m.codeText));
  if (!m.reason.empty()) out += " " + std::string(m.reason);
  return out;
}

// A message's label as the answer shows it: cleaned and cut (spanText), or what the message
// is when nothing of it is left.
std::string shownLabel(const sipMessage& m, std::size_t maxBytes) {
  std::string l = spanText(label(m), maxBytes);
  if (l.empty()) return m.request ? "request" : "response";
  return l;
}

std::string offsetText(std::int64_t ms) {
  return (ms < 0 ? "-" : "+") + base::formatFloat(static_cast<double>(std::llabs(ms)) / 1000) +
         " s";
}

const char* sideName(char side) { return side == 'a' ? "caller" : "callee"; }

// What a trace without a call holds, for the error: "it is a registration (voip.register,
// 3 spans)".
std::string whatItHolds(const std::vector<RawSpan>& spans) {
  if (spans.empty()) return "it holds no spans";
  const RawSpan* root = rootSpan(spans);
  const std::string op = clip((root != nullptr ? *root : spans.front()).OperationName, kMaxText);
  const std::string count = std::to_string(spans.size()) + (spans.size() == 1 ? " span" : " spans");
  std::string kind;
  if (op == "voip.register") kind = "a registration";
  if (op == "voip.keepalive") kind = "an OPTIONS keep-alive probe";
  if (op == "voip.fraud.alert") kind = "a fraud alert";
  if (kind.empty()) return "its root is " + base::quote(op) + " (" + count + ")";
  return "it is " + kind + " (" + op + ", " + count + ")";
}

// The call span and its children, as the tree shows them: the first voip.call in the tree,
// a root preferred. A call span the tree leaves out (its parent was not stored) is still
// taken, with the spans naming it as parent.
struct callSpans {
  const RawSpan* call = nullptr;
  std::vector<const RawSpan*> children;
};

callSpans findCall(const std::vector<RawSpan>& spans) {
  callSpans out;
  const std::vector<TreeNode> nodes = spanTreeNodes(spans);
  std::uint32_t at = kNoParent;
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (spans[nodes[i].span].OperationName != kCallOp) continue;
    if (nodes[i].parent == kNoParent) {
      at = i;
      break;
    }
    if (at == kNoParent) at = i;
  }
  if (at != kNoParent) {
    out.call = &spans[nodes[at].span];
    for (std::uint32_t i = at + 1; i < nodes.size(); ++i)
      if (nodes[i].parent == at) out.children.push_back(&spans[nodes[i].span]);
    return out;
  }
  for (const RawSpan& s : spans)
    if (s.OperationName == kCallOp) {
      out.call = &s;
      break;
    }
  if (out.call != nullptr)
    for (const RawSpan& s : spans)
      if (s.ParentSpanID == out.call->SpanID && &s != out.call) out.children.push_back(&s);
  return out;
}

// Drops spans the store listed twice (same ID, operation, start and duration): a span
// reported twice is one message, not a retransmission.
void dropRepeats(std::vector<const RawSpan*>& spans) {
  std::unordered_map<std::string_view, std::vector<const RawSpan*>> byID;
  byID.reserve(spans.size());
  std::erase_if(spans, [&](const RawSpan* s) {
    auto& same = byID[s->SpanID];
    for (const RawSpan* t : same)
      if (t->OperationName == s->OperationName && t->StartTime == s->StartTime &&
          t->Duration == s->Duration)
        return true;
    same.push_back(s);
    return false;
  });
}

// Who sent each message. The caller (a) is the From of the first INVITE, the callee (b) its
// To. A request comes from the party in its From; a response travels the other way, its
// From and To being those of the request it answers. A message naming neither party is
// placed by its To, else by the last request of its method, else as the caller's request or
// the callee's response.
void placeMessages(std::vector<sipMessage>& msgs, const std::string& a, const std::string& b) {
  auto sideOf = [&](std::string_view header) -> char {
    if (header.empty()) return 0;
    const std::string p = partyOf(header);
    if (!a.empty() && p == a) return 'a';
    if (!b.empty() && p == b) return 'b';
    return 0;
  };
  std::unordered_map<std::string_view, char> lastRequestFrom;
  for (sipMessage& m : msgs) {
    char requester = sideOf(tagText(*m.span, "sip.from"));
    if (requester == 0) {
      const char to = sideOf(tagText(*m.span, "sip.to"));
      if (to != 0) requester = other(to);
    }
    if (m.request) {
      m.from = requester != 0 ? requester : 'a';
      lastRequestFrom[m.method] = m.from;
      continue;
    }
    if (requester == 0) {
      auto it = lastRequestFrom.find(m.method);
      requester = it != lastRequestFrom.end() ? it->second : 'a';
    }
    m.from = other(requester);
  }
}

// The head and the tail of n items when max (0: no bound) is smaller: the indexes kept are
// [0, head) and [n - tail, n).
std::pair<std::size_t, std::size_t> headAndTail(std::size_t n, std::uint32_t max) {
  if (max == 0 || n <= max) return {n, 0};
  return {max - max / 2, max / 2};
}

struct sideMedia {
  bool seen = false;
  std::optional<double> worstMOS;
  std::optional<double> silence;  // the highest of the side's streams
};

// What the streams say of each side: a is the caller's, b the callee's.
struct callMedia {
  sideMedia a, b;
};

// The landmarks of the call's set-up, all after the first INVITE.
struct landmarks {
  const sipMessage* invite = nullptr;
  const sipMessage* ringing = nullptr;      // the first 18x before the answer
  const sipMessage* answer = nullptr;       // the first 2xx
  const sipMessage* finalAnswer = nullptr;  // the answer, else the last 3xx and above
  const sipMessage* bye = nullptr;          // the first BYE after the answer
};

// What the findings are drawn from.
struct callFacts {
  const RawSpan& call;
  Instant start;
  const std::vector<sipMessage>& msgs;
  const landmarks& marks;
  const callMedia& media;
};

// One side silent while the other speaks.
void findOneWayAudio(std::vector<std::string>& f, const callFacts& c) {
  const sideMedia& a = c.media.a;
  const sideMedia& b = c.media.b;
  if (a.silence && b.silence) {
    const bool silentA = *a.silence > kSilentRatio, silentB = *b.silence > kSilentRatio;
    if (silentA != silentB) {
      const char quiet = silentA ? 'a' : 'b';
      const sideMedia& q = silentA ? a : b;
      const sideMedia& o = silentA ? b : a;
      f.push_back(std::string("one-way audio: the ") + sideName(quiet) + "'s stream (" + quiet +
                  ") is " + percent(*q.silence) + " silent while the " + sideName(other(quiet)) +
                  "'s (" + other(quiet) + ") is " + percent(*o.silence));
    }
  } else if (c.marks.answer != nullptr && a.seen != b.seen) {
    const char seen = a.seen ? 'a' : 'b';
    f.push_back(std::string("one-way audio: only the ") + sideName(seen) + "'s stream (" + seen +
                ") was seen, no RTP from the " + sideName(other(seen)));
  }
}

void findLowMOS(std::vector<std::string>& f, const callMedia& media) {
  const sideMedia* sides[2] = {&media.a, &media.b};
  for (int i = 0; i < 2; ++i) {
    const sideMedia& m = *sides[i];
    if (!m.worstMOS || *m.worstMOS >= kLowMOS) continue;
    const char side = i == 0 ? 'a' : 'b';
    std::string text = std::string("low MOS on the ") + sideName(side) + "'s side (" + side +
                       "): " + base::formatFloat(*m.worstMOS) + ", under " +
                       base::formatFloat(kLowMOS);
    f.push_back(std::move(text));
  }
}

void findSlowPDD(std::vector<std::string>& f, const landmarks& l) {
  if (l.invite == nullptr || l.ringing == nullptr) return;
  const double pdd = secondsBetween(l.invite->span->StartTime, l.ringing->span->StartTime);
  if (pdd > kSlowPDDSeconds)
    f.push_back("slow post-dial delay: " + base::formatFloat(pdd) + " s from INVITE to " +
                shownLabel(*l.ringing, kMaxText) + ", over " + base::formatFloat(kSlowPDDSeconds) +
                " s");
}

void findFailedAnswers(std::vector<std::string>& f, const callFacts& c) {
  const sipMessage* finalAnswer = c.marks.finalAnswer;
  if (finalAnswer == nullptr) return;
  std::vector<const sipMessage*> failed;
  for (const sipMessage& m : c.msgs) {
    if (&m == finalAnswer) break;
    if (answersInvite(m) && m.code >= 400) failed.push_back(&m);
  }
  if (failed.empty()) return;
  std::string text = failed.size() == 1 ? "a failed answer before the final one: "
                                        : std::to_string(failed.size()) +
                                              " failed answers before the final "
                                              "one: ";
  for (std::size_t i = 0; i < failed.size() && i < kMaxFailedNamed; ++i) {
    if (i > 0) text += ", ";
    text += shownLabel(*failed[i], kMaxText) + " at " +
            offsetText(msBetween(c.start, failed[i]->span->StartTime));
  }
  if (failed.size() > kMaxFailedNamed)
    text += " and " + std::to_string(failed.size() - kMaxFailedNamed) + " more";
  f.push_back(text + "; final " + shownLabel(*finalAnswer, kMaxText));
}

// The first BYE against the side the sensor says hung up.
void findUnexpectedBye(std::vector<std::string>& f, const callFacts& c) {
  const std::string_view hungUp = tagText(c.call, "voip.sip.who_hung_up");
  if (hungUp != "caller" && hungUp != "callee") return;
  const char want = hungUp == "caller" ? 'a' : 'b';
  for (const sipMessage& m : c.msgs) {
    if (!m.request || m.method != "BYE") continue;
    if (m.from != want)
      f.push_back(std::string("BYE came from the ") + sideName(m.from) + " (" + m.from + "→" +
                  other(m.from) + " at " + offsetText(msBetween(c.start, m.span->StartTime)) +
                  ") but who_hung_up says " + std::string(hungUp));
    break;
  }
}

void appendFindings(std::vector<std::string>& f, const callFacts& c) {
  findOneWayAudio(f, c);
  findLowMOS(f, c.media);
  findSlowPDD(f, c.marks);
  findFailedAnswers(f, c);
  findUnexpectedBye(f, c);
}

// The call's SIP messages in time order, and its RTP streams in the store's order.
struct callMessages {
  std::vector<sipMessage> msgs;
  std::vector<const RawSpan*> streams;
};

callMessages extractMessages(const std::vector<const RawSpan*>& children) {
  callMessages out;
  for (const RawSpan* s : children) {
    if (s->OperationName == kStreamOp) {
      out.streams.push_back(s);
      continue;
    }
    const bool request = s->OperationName == kRequestOp;
    if (!request && s->OperationName != kResponseOp) continue;
    sipMessage m{.span = s, .request = request};
    if (request) {
      m.method = tagText(*s, "sip.method");
    } else {
      m.method = tagText(*s, "sip.cseq_method");
      m.codeText = tagText(*s, "sip.response_code");
      m.code = sipResponseCode(m.codeText);
      m.reason = tagText(*s, "sip.reason");
    }
    out.msgs.push_back(m);
  }
  std::stable_sort(out.msgs.begin(), out.msgs.end(), [](const sipMessage& x, const sipMessage& y) {
    return x.span->StartTime < y.span->StartTime;
  });
  return out;
}

// The two parties as user@host: from the first INVITE, else the call's numbers.
struct callParties {
  std::string A, B;
};

callParties partiesOf(const RawSpan& call, const sipMessage* invite) {
  callParties p;
  if (invite != nullptr) {
    p.A = partyOf(tagText(*invite->span, "sip.from"));
    p.B = partyOf(tagText(*invite->span, "sip.to"));
  }
  if (p.A.empty()) p.A = clip(tagText(call, "voip.caller.number"), kMaxText);
  if (p.B.empty()) p.B = clip(tagText(call, "voip.callee.number"), kMaxText);
  return p;
}

const sipMessage* firstInvite(const std::vector<sipMessage>& msgs) {
  for (const sipMessage& m : msgs)
    if (m.request && m.method == "INVITE") return &m;
  return nullptr;
}

landmarks findLandmarks(const std::vector<sipMessage>& msgs, const sipMessage* invite) {
  landmarks l{.invite = invite};
  if (invite != nullptr) {
    for (const sipMessage* m = invite; m != msgs.data() + msgs.size(); ++m) {
      if (l.ringing == nullptr && l.answer == nullptr && answersInvite(*m) && m->code >= 180 &&
          m->code < 190)
        l.ringing = m;
      if (l.answer == nullptr && answersInvite(*m) && m->code >= 200 && m->code < 300) l.answer = m;
      if (l.answer == nullptr && answersInvite(*m) && m->code >= 300) l.finalAnswer = m;
      if (l.answer != nullptr && l.bye == nullptr && m->request && m->method == "BYE") l.bye = m;
    }
  }
  if (l.answer != nullptr) l.finalAnswer = l.answer;
  return l;
}

// The ladder, as a Mermaid diagram and as a list: every message when they fit, else the head
// and the tail.
void writeLadder(GetCallFlowResult& out, const std::vector<sipMessage>& msgs,
                 const callParties& parties, Instant start, std::uint32_t maxMessages) {
  const auto [head, tail] = headAndTail(msgs.size(), maxMessages);
  out.MessagesOmitted = static_cast<std::int64_t>(msgs.size() - head - tail);
  std::string& d = out.Diagram;
  d = "sequenceDiagram\nparticipant A as caller";
  if (const std::string l = spanText(parties.A, kMaxLabel); !l.empty()) d += " " + l;
  d += "\nparticipant B as callee";
  if (const std::string l = spanText(parties.B, kMaxLabel); !l.empty()) d += " " + l;
  d += '\n';
  out.Messages.reserve(head + tail);
  const sipMessage* previous = nullptr;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (i == head && out.MessagesOmitted > 0) {
      d += "Note over A,B: " + std::to_string(out.MessagesOmitted) + " messages not shown\n";
      i = msgs.size() - tail;
      previous = nullptr;
    }
    if (i >= msgs.size()) break;
    const sipMessage& m = msgs[i];
    if (previous != nullptr) {
      const std::int64_t gap = msBetween(previous->span->StartTime, m.span->StartTime);
      if (gap >= kLongGapMs) d += "Note over A,B: " + gapText(gap) + " later\n";
    }
    previous = &m;
    d += m.from == 'a' ? "A" : "B";
    // Open arrowheads: ">" is escaped in JSON text, six bytes each.
    d += m.request ? "-)" : "--)";
    d += m.from == 'a' ? "B: " : "A: ";
    d += shownLabel(m, kMaxLabel);
    d += '\n';

    std::string& text =
        out.Messages.emplace_back(std::to_string(msBetween(start, m.span->StartTime)));
    text += m.from == 'a' ? " a→b " : " b→a ";
    text += shownLabel(m, kMaxText);
    if (!m.request && !m.method.empty() && m.method != "INVITE")
      if (const std::string method = spanText(m.method, kMaxText); !method.empty())
        text += " (" + method + ")";
  }
}

// Timings: measured where the messages allow, else as the sensor recorded them.
std::optional<CallTimings> timingsOf(const RawSpan& call, const landmarks& l) {
  CallTimings t;
  if (l.invite != nullptr && l.ringing != nullptr)
    t.PddS = secondsBetween(l.invite->span->StartTime, l.ringing->span->StartTime);
  if (l.invite != nullptr && l.answer != nullptr)
    t.AnswerS = secondsBetween(l.invite->span->StartTime, l.answer->span->StartTime);
  if (l.invite != nullptr && l.finalAnswer != nullptr) {
    t.RingS = secondsBetween(l.invite->span->StartTime, l.finalAnswer->span->StartTime);
  } else if (auto v = tagNumber(call, "voip.call.ring_time_s")) {
    t.RingS = roundMs(*v);
  }
  if (l.answer != nullptr && l.bye != nullptr) {
    t.ConnectedS = secondsBetween(l.answer->span->StartTime, l.bye->span->StartTime);
  } else if (auto v = tagNumber(call, "voip.call.connect_duration_s")) {
    t.ConnectedS = roundMs(*v);
  }
  if (t.PddS || t.AnswerS || t.RingS || t.ConnectedS) return t;
  return std::nullopt;
}

// Outcome: the final answer as measured (with its reason), else the sensor's code.
std::optional<CallOutcome> outcomeOf(const RawSpan& call, const landmarks& l) {
  CallOutcome o;
  if (l.finalAnswer != nullptr) {
    o.FinalResponse = shownLabel(*l.finalAnswer, kMaxText);
  } else {
    o.FinalResponse = spanText(tagText(call, "voip.sip.final_response"), kMaxText);
  }
  o.State = spanText(tagText(call, "voip.call.state"), kMaxText);
  o.TerminationCause = spanText(tagText(call, "voip.sip.termination_cause"), kMaxText);
  const std::string_view hungUp = tagText(call, "voip.sip.who_hung_up");
  if (hungUp == "caller" || hungUp == "callee") {
    o.HungUp = hungUp;
  } else if (l.bye != nullptr) {
    o.HungUp = sideName(l.bye->from);
  } else {
    o.HungUp = spanText(hungUp, kMaxText);
  }
  if (!o.FinalResponse.empty() || !o.State.empty() || !o.TerminationCause.empty() ||
      !o.HungUp.empty())
    return o;
  return std::nullopt;
}

// Media: side a first, then b, then streams of no known side, each in the store's order; every
// stream counts toward its side, the answer holds the head and the tail when they do not fit.
callMedia writeMedia(GetCallFlowResult& out, std::vector<const RawSpan*>& streams,
                     std::uint32_t maxMessages) {
  std::stable_sort(streams.begin(), streams.end(), [](const RawSpan* x, const RawSpan* y) {
    auto rank = [](const RawSpan* s) {
      const std::string_view side = tagText(*s, "rtp.side");
      return side == "a" ? 0 : side == "b" ? 1 : 2;
    };
    return rank(x) < rank(y);
  });
  callMedia media;
  const auto [mediaHead, mediaTail] = headAndTail(streams.size(), maxMessages);
  out.MediaOmitted = static_cast<std::int64_t>(streams.size() - mediaHead - mediaTail);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const RawSpan& s = *streams[i];
    MediaStream m;
    const std::string_view side = tagText(s, "rtp.side");
    m.Side = spanText(side, kMaxText);
    m.Codec = spanText(tagText(s, "rtp.codec"), kMaxText);
    m.Mos = tagNumber(s, "rtp.mos_avg");
    m.JitterMs = tagNumber(s, "rtp.jitter_avg_ms");
    m.LossPct = tagNumber(s, "rtp.loss_pct");
    m.SilenceRatio = tagNumber(s, "rtp.silence_ratio");
    if (side == "a" || side == "b") {
      sideMedia& sm = side == "a" ? media.a : media.b;
      sm.seen = true;
      if (m.Mos && *m.Mos > 0 && (!sm.worstMOS || *m.Mos < *sm.worstMOS)) sm.worstMOS = m.Mos;
      if (m.SilenceRatio && (!sm.silence || *m.SilenceRatio > *sm.silence))
        sm.silence = m.SilenceRatio;
    }
    if (i < mediaHead || i >= streams.size() - mediaTail) out.Media.push_back(std::move(m));
  }
  return media;
}

}  // namespace

std::string spanText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  bool gap = false;  // something dropped since the last kept character
  auto keep = [&](std::string_view ch) {
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += ch;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool plain =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("._@+-/()',=*!?~").find(static_cast<char>(c)) != std::string_view::npos;
      if (plain) {
        keep(text.substr(i, 1));
      } else {
        gap = true;
      }
      ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t r = base::decodeRune(text, i, len);
    // Invalid bytes, C1 controls, spaces and separators of other scripts, zero-width and
    // direction marks, line and paragraph separators, the byte order mark.
    const bool drop = (r == 0xFFFD && len == 1) || r < 0xA0 || r == 0xAD ||
                      (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
                      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
                      !base::isPrintRune(r);
    if (drop) {
      gap = true;
    } else {
      keep(text.substr(i, len));
    }
    i += len;
  }
  return out.size() <= maxBytes ? out : clip(out, maxBytes);
}

base::Result<GetCallFlowResult> callFlow(std::string_view traceID,
                                         const std::vector<RawSpan>& spans,
                                         std::uint32_t maxMessages, std::size_t answerBudget) {
  callSpans found = findCall(spans);
  if (found.call == nullptr)
    return base::fail("trace " + base::clipArg(traceID) +
                      " holds no voip.call span: " + whatItHolds(spans));
  const RawSpan& call = *found.call;
  const Instant start = call.StartTime;
  dropRepeats(found.children);

  callMessages parts = extractMessages(found.children);
  const std::vector<sipMessage>& msgs = parts.msgs;
  const sipMessage* invite = firstInvite(msgs);
  const callParties parties = partiesOf(call, invite);
  placeMessages(parts.msgs, parties.A, parties.B);
  const landmarks marks = findLandmarks(msgs, invite);

  GetCallFlowResult out;
  writeLadder(out, msgs, parties, start, maxMessages);
  out.Timings = timingsOf(call, marks);
  out.Outcome = outcomeOf(call, marks);
  const callMedia media = writeMedia(out, parts.streams, maxMessages);
  appendFindings(out.Findings,
                 {.call = call, .start = start, .msgs = msgs, .marks = marks, .media = media});
  if (answerBudget == 0 || answerBytes(out) <= answerBudget) return out;

  // Past the answer budget, the ladder and the streams are written again with a lower bound,
  // keeping their head and tail as maxMessages does, down to the largest bound that fits; the
  // findings and timings, drawn from every message, stay.
  auto rewrite = [&](std::uint32_t bound) {
    out.Messages.clear();
    out.Media.clear();
    writeLadder(out, msgs, parties, start, bound);
    writeMedia(out, parts.streams, bound);
    return answerBytes(out);
  };
  const std::size_t most = std::max(msgs.size(), parts.streams.size());
  if (most <= 1) return out;
  std::uint32_t fits = 1;
  auto over = static_cast<std::uint32_t>(
      std::min<std::size_t>(maxMessages == 0 ? most : std::min<std::size_t>(most, maxMessages),
                            std::numeric_limits<std::uint32_t>::max()));
  while (over - fits > 1) {
    const std::uint32_t mid = fits + (over - fits) / 2;
    if (rewrite(mid) <= answerBudget)
      fits = mid;
    else
      over = mid;
  }
  rewrite(fits);
  return out;
}

void AddGetCallFlowTool(mcpserver::Server& server,
                        std::shared_ptr<const jaegerclient::Client> client,
                        std::uint32_t maxMessages, std::size_t answerBudget) {
  mcpserver::AddTool<GetCallFlowInput, GetCallFlowResult>(
      server,
      {.name = "get_call_flow",
       .title = "Get call flow",
       .annotations = mcpserver::kReadOnlyTool,
       .description =
           "Show one call at a glance: its SIP ladder as a Mermaid sequenceDiagram ('diagram') "
           "and as a list ('messages', each 'offset_ms dir label': milliseconds from the call's "
           "start, a→b = caller to callee or b→a, the method or the code and reason), the timings "
           "in seconds "
           "(pdd_s INVITE to first 18x, answer_s INVITE to 2xx, ring_s INVITE to its final "
           "answer, connected_s answer to BYE), the outcome (final response, state, "
           "termination cause, who hung up), one entry per RTP stream (side a = caller, "
           "b = callee: codec, MOS, jitter, loss, silence ratio) and 'findings' (one-way audio, "
           "MOS under 3.1, post-dial delay over 5 s, failed answers before the final one, a BYE "
           "from the unexpected side). Use it with a trace ID of a voip.call trace (e.g. from "
           "search_traces) instead of reading get_trace's raw span tree: one call answers "
           "what happened to the call, in far fewer tokens. Render 'diagram' as Mermaid when "
           "showing the ladder to a user."},
      withTraceStore(std::move(client),
                     [maxMessages, answerBudget](
                         const mcpserver::CallContext& ctx, const jaegerclient::Client& store,
                         const GetCallFlowInput& in) -> base::Result<GetCallFlowResult> {
                       auto trace = fetchTrace(ctx.stop, store, in.TraceID);
                       if (!trace) return std::unexpected(trace.error());
                       // The flow walks the whole trace; a huge one is walked, and freed, off
                       // the event loop.
                       return fiber::offloadIf(trace->Spans.size() >= kHeavySpans, [&] {
                         const std::vector<jaegerclient::RawSpan> spans = std::move(trace->Spans);
                         return callFlow(in.TraceID, spans, maxMessages, answerBudget);
                       });
                     }));
}

}  // namespace tapwire::tools
