#include "internal/platform/jaegerclient/decode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "internal/platform/heap/heap.hpp"
#include "internal/platform/jaegerclient/split.hpp"
#include "lib/base/literal.hpp"
#include "lib/base/numfmt.hpp"

namespace tapwire::jaegerclient {
namespace {

namespace dom = simdjson::dom;
using Kind = dom::element_type;

// A decoding failure: where it happened, filled in on the way back up, and why. Built only
// on failure, so the common path carries no path text. The functions that build one are kept
// out of line, and out of the flattened readers below.
struct fault {
  std::string path;
  std::string reason;
};
using Status = std::expected<void, fault>;

[[gnu::noinline, gnu::cold]] std::unexpected<fault> failure(std::string reason) {
  return std::unexpected(fault{{}, std::move(reason)});
}

// The fault f seen from the enclosing object's member, or the enclosing array's element: the
// path reads data[0].spans[2].startTime.
[[gnu::noinline, gnu::cold]] fault within(std::string step, fault f) {
  if (!f.path.empty() && f.path.front() != '[') step += '.';
  f.path.insert(0, step);
  return f;
}

[[gnu::noinline, gnu::cold]] fault at(std::string_view member, fault f) {
  return within(std::string(member), std::move(f));
}

[[gnu::noinline, gnu::cold]] fault at(std::size_t index, fault f) {
  return within("[" + std::to_string(index) + "]", std::move(f));
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::ARRAY:
      return "array";
    case Kind::OBJECT:
      return "object";
    case Kind::INT64:
    case Kind::UINT64:
    case Kind::DOUBLE:
      return "number";
    case Kind::STRING:
      return "string";
    case Kind::BOOL:
      return "bool";
    case Kind::NULL_VALUE:
      return "null";
  }
  return "value";
}

[[gnu::noinline, gnu::cold]] fault wrongKind(dom::element e, std::string_view want) {
  return fault{{}, "cannot decode " + std::string(kindName(e.type())) + " as " + std::string(want)};
}

// The object or array of an element whose kind the caller has checked. They return copies: a
// range-for over the accessor's temporary result would outlive it.
dom::object objectOf(dom::element e) {
  dom::object o;
  if (e.get_object().get(o)) return {};
  return o;
}

dom::array arrayOf(dom::element e) {
  dom::array a;
  if (e.get_array().get(a)) return {};
  return a;
}

// A text member. Null leaves the member as it was, as Go's decoder does.
Status readString(dom::element e, std::string& out) {
  if (e.type() == Kind::STRING) {
    out.assign(e.get_string().value_unsafe());
    return {};
  }
  if (e.type() == Kind::NULL_VALUE) return {};
  return std::unexpected(wrongKind(e, "string"));
}

Status readStringView(dom::element e, std::string_view& out) {
  if (e.type() == Kind::STRING) {
    out = e.get_string().value_unsafe();
    return {};
  }
  if (e.type() == Kind::NULL_VALUE) return {};
  return std::unexpected(wrongKind(e, "string"));
}

// A number that is not an int64: one with a fraction or an exponent, or one beyond int64.
[[gnu::noinline, gnu::cold]] std::unexpected<fault> notInt64(dom::element e) {
  std::string text = "cannot decode number ";
  if (e.type() == Kind::UINT64) {
    text += std::to_string(e.get_uint64().value_unsafe());
  } else {
    base::appendFloatG(text, e.get_double().value_unsafe());
  }
  return failure(text + " as int64");
}

// A 64-bit integer member.
Status readInt64(dom::element e, std::int64_t& out) {
  switch (e.type()) {
    case Kind::INT64:
      out = e.get_int64().value_unsafe();
      return {};
    case Kind::UINT64:
    case Kind::DOUBLE:
      return notInt64(e);
    case Kind::NULL_VALUE:
      return {};
    default:
      return std::unexpected(wrongKind(e, "int64"));
  }
}

// Microseconds since the Unix epoch as an instant. Values beyond the instant's range are
// clamped, staying clear of Instant::min(), which callers read as "no instant".
Instant fromMicros(std::int64_t us) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1000 + 1;
  return Instant(std::chrono::microseconds(std::clamp(us, kMin, kMax)));
}

std::chrono::nanoseconds durationFromMicros(std::int64_t us) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1000;
  return std::chrono::microseconds(std::clamp(us, kMin, kMax));
}

// A tag value as text, as Go's fmt prints the decoded value.
[[gnu::noinline]] void appendValueText(std::string& out, dom::element e) {
  switch (e.type()) {
    case Kind::STRING:
      out += e.get_string().value_unsafe();
      return;
    case Kind::INT64:
      base::appendFloatG(out, static_cast<double>(e.get_int64().value_unsafe()));
      return;
    case Kind::UINT64:
      base::appendFloatG(out, static_cast<double>(e.get_uint64().value_unsafe()));
      return;
    case Kind::DOUBLE:
      base::appendFloatG(out, e.get_double().value_unsafe());
      return;
    case Kind::BOOL:
      out += e.get_bool().value_unsafe() ? "true" : "false";
      return;
    case Kind::NULL_VALUE:
      out += "<nil>";
      return;
    case Kind::ARRAY: {
      // Nesting is bounded by the parser's depth limit, so recursion is safe here.
      out += '[';
      bool first = true;
      for (dom::element item : arrayOf(e)) {
        if (!first) out += ' ';
        first = false;
        appendValueText(out, item);
      }
      out += ']';
      return;
    }
    case Kind::OBJECT: {
      std::vector<std::pair<std::string_view, dom::element>> members;
      for (dom::key_value_pair kv : objectOf(e)) members.emplace_back(kv.key, kv.value);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // A repeated key holds its last value, as in a decoded map.
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (!first) out += ' ';
        first = false;
        out += members[i].first;
        out += ':';
        appendValueText(out, members[i].second);
      }
      out += ']';
      return;
    }
  }
}

// The readers are flattened, so that simdjson's tape steps and string reads, plain inline
// functions that the compiler would otherwise keep as calls, are inlined into the innermost
// loop of decoding. What they call off that path is marked noinline: flattening it as well
// costs minutes of compile time and gains nothing.

// Tag objects ({key, type, value}) into tags; with tags == nullptr they are only checked.
// A null array empties the list and a null element is a tag with no key and no value, as
// Go's decoder leaves them. Tags already in the list are overwritten in place, so a list
// reused from trace to trace keeps its texts' storage.
[[gnu::flatten]] Status readTags(dom::element e, std::vector<Tag>* tags) {
  if (e.type() == Kind::NULL_VALUE) {
    if (tags != nullptr) tags->clear();
    return {};
  }
  if (e.type() != Kind::ARRAY) return std::unexpected(wrongKind(e, "array"));
  const dom::array arr = arrayOf(e);
  if (tags != nullptr) tags->resize(arr.size());
  std::size_t i = 0;
  for (dom::element item : arr) {
    Tag scratch;
    Tag& tag = tags != nullptr ? (*tags)[i] : scratch;
    tag.Key.clear();
    tag.Value.clear();
    std::optional<dom::element> value;
    if (item.type() == Kind::OBJECT) {
      for (dom::key_value_pair kv : objectOf(item)) {
        if (base::isLiteral(kv.key, "key")) {
          if (auto ok = readString(kv.value, tag.Key); !ok)
            return std::unexpected(at(i, at(kv.key, ok.error())));
        } else if (base::isLiteral(kv.key, "type")) {
          std::string_view ignored;
          if (auto ok = readStringView(kv.value, ignored); !ok)
            return std::unexpected(at(i, at(kv.key, ok.error())));
        } else if (base::isLiteral(kv.key, "value")) {
          value = kv.value;
        }
      }
    } else if (item.type() != Kind::NULL_VALUE) {
      return std::unexpected(at(i, wrongKind(item, "object")));
    }
    if (tags != nullptr) {
      if (value && value->type() == Kind::STRING) {
        tag.Value.assign(value->get_string().value_unsafe());  // most values
      } else if (value) {
        appendValueText(tag.Value, *value);
      } else {
        tag.Value = "<nil>";
      }
    }
    ++i;
  }
  return {};
}

[[gnu::flatten]] Status readLogs(dom::element e, std::vector<SpanLog>& logs) {
  if (e.type() == Kind::NULL_VALUE) {
    logs.clear();
    return {};
  }
  if (e.type() != Kind::ARRAY) return std::unexpected(wrongKind(e, "array"));
  const dom::array arr = arrayOf(e);
  logs.resize(arr.size());
  std::size_t i = 0;
  for (dom::element item : arr) {
    SpanLog& log = logs[i];
    log.Fields.clear();
    std::int64_t micros = 0;
    if (item.type() == Kind::OBJECT) {
      for (dom::key_value_pair kv : objectOf(item)) {
        Status ok;
        if (base::isLiteral(kv.key, "timestamp")) {
          ok = readInt64(kv.value, micros);
        } else if (base::isLiteral(kv.key, "fields")) {
          ok = readTags(kv.value, &log.Fields);
        }
        if (!ok) return std::unexpected(at(i, at(kv.key, ok.error())));
      }
    } else if (item.type() != Kind::NULL_VALUE) {
      return std::unexpected(at(i, wrongKind(item, "object")));
    }
    log.Timestamp = fromMicros(micros);
    ++i;
  }
  return {};
}

// The parent is the first CHILD_OF reference; every reference is still checked.
[[gnu::flatten]] Status readReferences(dom::element e, std::string& parent) {
  parent.clear();
  if (e.type() == Kind::NULL_VALUE) return {};
  if (e.type() != Kind::ARRAY) return std::unexpected(wrongKind(e, "array"));
  bool found = false;
  std::size_t i = 0;
  for (dom::element item : arrayOf(e)) {
    std::string_view refType;
    std::string_view spanID;
    if (item.type() == Kind::OBJECT) {
      for (dom::key_value_pair kv : objectOf(item)) {
        Status ok;
        if (base::isLiteral(kv.key, "refType")) {
          ok = readStringView(kv.value, refType);
        } else if (base::isLiteral(kv.key, "spanID")) {
          ok = readStringView(kv.value, spanID);
        }
        if (!ok) return std::unexpected(at(i, at(kv.key, ok.error())));
      }
    } else if (item.type() != Kind::NULL_VALUE) {
      return std::unexpected(at(i, wrongKind(item, "object")));
    }
    if (!found && base::isLiteral(refType, "CHILD_OF")) {
      found = true;
      parent.assign(spanID);
    }
    ++i;
  }
  return {};
}

// Process ID to service name, a repeated ID keeping its last entry.
class processIndex {
 public:
  [[gnu::noinline]] Status read(dom::element e) {
    if (e.type() == Kind::NULL_VALUE) return {};
    if (e.type() != Kind::OBJECT) return std::unexpected(wrongKind(e, "object"));
    for (dom::key_value_pair kv : objectOf(e)) {
      std::string_view service;
      if (kv.value.type() == Kind::OBJECT) {
        for (dom::key_value_pair member : objectOf(kv.value)) {
          Status ok;
          if (base::isLiteral(member.key, "serviceName")) {
            ok = readStringView(member.value, service);
          } else if (base::isLiteral(member.key, "tags")) {
            ok = readTags(member.value, nullptr);
          }
          if (!ok) return std::unexpected(at(kv.key, at(member.key, ok.error())));
        }
      } else if (kv.value.type() != Kind::NULL_VALUE) {
        return std::unexpected(at(kv.key, wrongKind(kv.value, "object")));
      }
      entries_.emplace_back(kv.key, service);
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return {};
  }

  std::string_view service(std::string_view processID) const {
    auto it =
        std::upper_bound(entries_.begin(), entries_.end(), processID,
                         [](std::string_view id, const auto& entry) { return id < entry.first; });
    if (it == entries_.begin() || std::prev(it)->first != processID) return {};
    return std::prev(it)->second;
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> entries_;
};

// Fills span, which may hold an earlier span's data: every member is set or emptied.
[[gnu::flatten]] Status readSpan(dom::element e, const processIndex& processes, RawSpan& span) {
  std::string_view processID;
  std::int64_t start = 0;
  std::int64_t duration = 0;
  span.TraceID.clear();
  span.SpanID.clear();
  span.ParentSpanID.clear();
  span.OperationName.clear();
  bool tags = false;
  bool logs = false;
  if (e.type() == Kind::OBJECT) {
    for (dom::key_value_pair kv : objectOf(e)) {
      const std::string_view k = kv.key;
      Status ok;
      if (base::isLiteral(k, "traceID")) {
        ok = readString(kv.value, span.TraceID);
      } else if (base::isLiteral(k, "spanID")) {
        ok = readString(kv.value, span.SpanID);
      } else if (base::isLiteral(k, "operationName")) {
        ok = readString(kv.value, span.OperationName);
      } else if (base::isLiteral(k, "references")) {
        ok = readReferences(kv.value, span.ParentSpanID);
      } else if (base::isLiteral(k, "startTime")) {
        ok = readInt64(kv.value, start);
      } else if (base::isLiteral(k, "duration")) {
        ok = readInt64(kv.value, duration);
      } else if (base::isLiteral(k, "tags")) {
        tags = true;
        ok = readTags(kv.value, &span.Tags);
      } else if (base::isLiteral(k, "logs")) {
        logs = true;
        ok = readLogs(kv.value, span.Logs);
      } else if (base::isLiteral(k, "processID")) {
        ok = readStringView(kv.value, processID);
      }
      if (!ok) return std::unexpected(at(k, ok.error()));
    }
  } else if (e.type() != Kind::NULL_VALUE) {
    return std::unexpected(wrongKind(e, "object"));
  }
  if (!tags) span.Tags.clear();
  if (!logs) span.Logs.clear();
  span.Tapwire.assign(processes.service(processID));
  span.StartTime = fromMicros(start);
  span.Duration = durationFromMicros(duration);
  return {};
}

// Fills trace, which may hold an earlier trace's data; its spans are overwritten in place.
[[gnu::flatten]] Status readTrace(dom::element e, Trace& trace) {
  trace.TraceID.clear();
  if (e.type() == Kind::NULL_VALUE) {
    trace.Spans.clear();
    return {};
  }
  if (e.type() != Kind::OBJECT) return std::unexpected(wrongKind(e, "object"));
  // The processes follow the spans in Jaeger's answers, so the members are located first.
  std::optional<dom::element> spans;
  std::optional<dom::element> processes;
  for (dom::key_value_pair kv : objectOf(e)) {
    if (base::isLiteral(kv.key, "traceID")) {
      if (auto ok = readString(kv.value, trace.TraceID); !ok)
        return std::unexpected(at(kv.key, ok.error()));
    } else if (base::isLiteral(kv.key, "spans")) {
      spans = kv.value;
    } else if (base::isLiteral(kv.key, "processes")) {
      processes = kv.value;
    }
  }
  processIndex index;
  if (processes) {
    if (auto ok = index.read(*processes); !ok) return std::unexpected(at("processes", ok.error()));
  }
  if (!spans || spans->type() == Kind::NULL_VALUE) {
    trace.Spans.clear();
    return {};
  }
  if (spans->type() != Kind::ARRAY) return std::unexpected(at("spans", wrongKind(*spans, "array")));
  const dom::array arr = arrayOf(*spans);
  trace.Spans.resize(arr.size());
  std::size_t i = 0;
  for (dom::element item : arr) {
    if (auto ok = readSpan(item, index, trace.Spans[i]); !ok)
      return std::unexpected(at("spans", at(i, ok.error())));
    ++i;
  }
  return {};
}

base::Error describe(const fault& f) {
  if (f.path.empty()) return base::Error{"decoding the answer: " + f.reason};
  return base::Error{"decoding " + f.path + ": " + f.reason};
}

// Idle parsers, kept for the next answer. A fresh parser maps buffers several times the size
// of the answer, and faulting those pages in costs far more than the parse itself; a reused
// one has them ready. Parsers grown for very large answers are let go rather than kept.
template <class Parser>
class parserPool {
 public:
  static constexpr std::size_t kMaxIdle = 4;
  static constexpr std::size_t kMaxKeptCapacity = 64 << 20;

  std::unique_ptr<Parser> get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return std::make_unique<Parser>();
  }

  void put(std::unique_ptr<Parser> p) {
    if (p->capacity() > kMaxKeptCapacity) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(p));
  }

  // A parser holds about fourteen times the largest answer it read: let every idle one go.
  void drain() {
    std::vector<std::unique_ptr<Parser>> gone;
    std::lock_guard lock(mu_);
    gone.swap(idle_);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Parser>> idle_;
};

// The pool lets its parsers go once the server has been idle a moment (heap::onQuiet); it is
// never destroyed, since the trimmer's thread may reach it to the end.
template <class Parser>
parserPool<Parser>& pool() {
  static parserPool<Parser>* p = [] {
    auto* made = new parserPool<Parser>;
    heap::onQuiet([made] { made->drain(); });
    return made;
  }();
  return *p;
}

// A parser from the pool for the length of one decoding.
template <class Parser = dom::parser>
class pooledParser {
 public:
  pooledParser() : p_(pool<Parser>().get()) {}
  ~pooledParser() { pool<Parser>().put(std::move(p_)); }
  pooledParser(const pooledParser&) = delete;
  pooledParser& operator=(const pooledParser&) = delete;
  Parser& get() { return *p_; }

 private:
  std::unique_ptr<Parser> p_;
};

// Parses body, whose capacity is grown first when it leaves no room for the parser's
// read-ahead.
base::Result<dom::element> parse(dom::parser& parser, std::string& body) {
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING)
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  dom::element root;
  if (auto err = parser.parse(body.data(), body.size(), false).get(root))
    return base::fail("invalid JSON: " + std::string(simdjson::error_message(err)));
  return root;
}

// The "data" member of an answer's root object, or nothing for a null root or data.
std::expected<std::optional<dom::element>, fault> dataOf(dom::element root) {
  if (root.type() == Kind::NULL_VALUE) return std::nullopt;
  if (root.type() != Kind::OBJECT) return std::unexpected(wrongKind(root, "object"));
  std::optional<dom::element> data;
  for (dom::key_value_pair kv : objectOf(root))
    if (base::isLiteral(kv.key, "data")) data = kv.value;
  if (data && data->type() == Kind::NULL_VALUE) return std::nullopt;
  if (data && data->type() != Kind::ARRAY)
    return std::unexpected(at("data", wrongKind(*data, "array")));
  return data;
}

// Reads every trace of a traces answer into the storage that slot(i) gives, then hands it to
// done. count(n) learns the number of traces first.
template <class Count, class Slot, class Done>
base::Result<void> readTraces(std::string body, Count count, Slot slot, Done done) {
  pooledParser<> parser;
  auto root = parse(parser.get(), body);
  if (!root) return std::unexpected(root.error());
  std::string().swap(body);  // the parsed document holds its own copy of every text
  auto data = dataOf(*root);
  if (!data) return std::unexpected(describe(data.error()));
  if (!*data) return base::Ok();
  const dom::array arr = arrayOf(**data);
  count(arr.size());
  std::size_t i = 0;
  for (dom::element item : arr) {
    Trace& trace = slot(i);
    if (auto ok = readTrace(item, trace); !ok)
      return std::unexpected(describe(at("data", at(i, ok.error()))));
    done(trace);
    ++i;
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Trace>> decodeTraces(std::string body) {
  std::vector<Trace> traces;
  auto ok = readTraces(
      std::move(body), [&](std::size_t count) { traces.reserve(count); },
      [&](std::size_t) -> Trace& { return traces.emplace_back(); }, [](Trace&) {});
  if (!ok) return std::unexpected(ok.error());
  return traces;
}

base::Result<void> forEachTrace(std::string body, const std::function<void(const Trace&)>& each) {
  // Each trace is parsed on its own, found by a quick pass over the text, so what parsing
  // holds at once is the size of one trace rather than several times the size of the answer.
  // The text around the traces, with every trace replaced by {}, is parsed first: that
  // checks it and gives the answer's shape before any trace is handed over.
  Trace scratch;  // every trace in turn
  auto whole = [&](const std::function<void(const Trace&)>& to) {
    return readTraces(
        body, [](std::size_t) {}, [&](std::size_t) -> Trace& { return scratch; },
        [&](const Trace& t) { to(t); });
  };
  const auto pieces = findTraceTexts(body);
  if (!pieces || pieces->empty()) {
    return readTraces(
        std::move(body), [](std::size_t) {}, [&](std::size_t) -> Trace& { return scratch; },
        [&](const Trace& t) { each(t); });
  }

  std::string frame;
  frame.reserve(body.size() -
                std::accumulate(
                    pieces->begin(), pieces->end(), std::size_t{0},
                    [](std::size_t n, const TextRange& r) { return n + r.second - r.first - 2; }) +
                simdjson::SIMDJSON_PADDING);
  std::size_t from = 0;
  for (const auto& [begin, end] : *pieces) {
    frame.append(body, from, begin - from).append("{}");
    from = end;
  }
  frame.append(body, from);
  pooledParser<> frameParser;
  auto root = parse(frameParser.get(), frame);
  // Text that is not JSON fails as when read whole, with the same message and before any
  // trace is handed over.
  if (!root) return whole(each);
  auto data = dataOf(*root);
  if (!data) return std::unexpected(describe(data.error()));
  // The pass found a list where the parse sees none, or other objects in it: read whole.
  std::size_t objects = 0;
  if (*data) {
    for (dom::element item : arrayOf(**data)) {
      if (item.type() != Kind::OBJECT) continue;
      if (objectOf(item).size() != 0) return whole(each);
      ++objects;
    }
  }
  if (objects != pieces->size()) return whole(each);

  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING)
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  pooledParser<> traceParser;
  std::size_t i = 0;
  std::size_t piece = 0;
  for (dom::element item : arrayOf(**data)) {
    dom::element trace = item;
    if (item.type() == Kind::OBJECT) {
      // The trace's own text, inside the body, so the bytes after it serve as read-ahead.
      const auto [begin, end] = (*pieces)[piece++];
      if (traceParser.get().parse(body.data() + begin, end - begin, false).get(trace)) {
        auto failed = whole([](const Trace&) {});
        return failed ? base::fail("invalid JSON: a trace cannot be read alone") : failed;
      }
    }
    if (auto ok = readTrace(trace, scratch); !ok) {
      // A later trace may not be JSON at all, which the whole reading reports instead.
      auto failed = whole([](const Trace&) {});
      return failed ? std::unexpected(describe(at("data", at(i, ok.error())))) : failed;
    }
    each(scratch);
    ++i;
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> decodeServices(std::string& body) {
  pooledParser<> parser;
  auto root = parse(parser.get(), body);
  if (!root) return std::unexpected(root.error());
  auto data = dataOf(*root);
  if (!data) return std::unexpected(describe(data.error()));
  std::vector<std::string> services;
  if (!*data) return services;
  std::size_t i = 0;
  for (dom::element item : arrayOf(**data)) {
    if (auto ok = readString(item, services.emplace_back()); !ok)
      return std::unexpected(describe(at("data", at(i, ok.error()))));
    ++i;
  }
  return services;
}

base::Result<std::string> tagValueText(std::string_view json) {
  std::string body(json);
  pooledParser<> parser;
  auto root = parse(parser.get(), body);
  if (!root) return std::unexpected(root.error());
  std::string out;
  appendValueText(out, *root);
  return out;
}

}  // namespace tapwire::jaegerclient
