/*
 * Serves a trace store's HTTP query API from a Source, using Boost.Asio coroutines on one
 * background thread, and adds test controls for faults and for how an answer is cut into writes.
 * Each connection reads a request and passes it to handle, which records it and then tries the
 * interceptor, a queued reply or a per-service failure before falling back to api, which serves
 * services, operations, trace search and lookup by ID. onWire then frames the answer into writes,
 * and serve sends them with short pauses. datasetSource wraps a fixed Dataset and builds each
 * trace's JSON text, the newest-first order and an ID index once, when it is constructed. State's
 * mutex guards the settings and recorded requests shared by the caller's thread and the server
 * thread; the source is read without it.
 */
#include "demo/tracestore/server.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "demo/tracestore/gzip.hpp"
#include "lib/base/quote.hpp"

namespace tracestore {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Forty-eight hours in microseconds: how far back from end a search looks when no start is given.
constexpr Micros kDefaultLookback = 48LL * 3600 * 1'000'000;
constexpr std::int64_t kDefaultLimit = 100;

// What a handler produces before framing; stall makes the connection wait without sending
// anything.
struct answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool stall = false;
};

answer apiError(int status, std::string_view message) {
  return {status, errorBody(status, message)};
}

// Returns -1 for a character that is not a hex digit.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus stands for a space only in a query.
std::string unescape(std::string_view s, bool query) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it; otherwise it is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and on each pair's first '='. Empty pairs are skipped, a pair without '=' gets an
// empty value, and repeated names are all kept. Example: "a=1&&b&a=2" gives a→1, b→"" and a→2.
std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    out.emplace(unescape(pair.substr(0, eq), true),
                eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1), true));
  }
  return out;
}

// A value given for name, or nullopt when the query has none.
std::optional<std::string> first(const std::multimap<std::string, std::string>& q,
                                 const std::string& name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

// The whole text must be a base-10 integer, with an optional leading '-'. Empty text, trailing
// characters or a value outside int64 all give nullopt.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The store's trace IDs compare as numbers: case and leading zeros do not matter.
std::optional<std::string> normalTraceID(std::string_view id) {
  if (id.empty() || id.size() > 32) return std::nullopt;
  std::string out;
  for (char c : id) {
    if (unhex(c) < 0) return std::nullopt;
    if (out.empty() && c == '0') continue;
    out += static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
  }
  return out;
}

// A short pause before a write: with TCP_NODELAY each write leaves as a segment of its own, and
// the pause lets a waiting reader take it before the next arrives. Every write early in the
// answer waits, where readers go wrong, then every 16th, so that an answer of thousands of
// writes takes a fraction of a second.
constexpr auto kPause = std::chrono::milliseconds(1);
// Example: writes 1 to 63 each wait first, and after that only writes 64, 80, 96 and so on. The
// head (write 0) is never delayed.
bool pausesBefore(std::size_t i) { return i > 0 && (i < 64 || i % 16 == 0); }

// The sends that put one answer on the wire, and whether the connection ends after them.
struct wire {
  std::vector<std::string> writes;
  bool close = false;
};

// Body pieces of 1, 2, 4, ... bytes, then 4 KiB each.
std::size_t pieceSize(std::size_t i) { return std::size_t{1} << std::min<std::size_t>(i, 12); }

// Chunk sizes of 1, 3, 9, ... bytes, then 4 KiB: one to four hex digits.
std::size_t chunkSize(std::size_t i) {
  std::size_t n = 1;
  for (std::size_t k = 0; k < i && n < 4096; ++k) n *= 3;
  return std::min<std::size_t>(n, 4096);
}

// The chunked encoding of body, cut so that writes end inside each chunk-size line (after its
// first digit), between the CR and LF of every line end, and inside the data.
std::vector<std::string> chunkedWrites(std::string_view body) {
  std::string stream;
  std::vector<std::size_t> cuts;
  auto line = [&](std::string_view text) {
    stream += text;
    cuts.push_back(stream.size() - text.size() + 1);  // after the first byte (a digit)
    stream += '\r';
    cuts.push_back(stream.size());  // between CR and LF
    stream += '\n';
  };
  for (std::size_t i = 0, at = 0; at < body.size(); ++i) {
    const std::size_t n = std::min(chunkSize(i), body.size() - at);
    char hex[17];
    // Base-16 to_chars writes lower-case digits with no prefix; 17 bytes hold any 64-bit value.
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, n, 16);
    line(std::string_view(hex, static_cast<std::size_t>(end - hex)));
    const std::string_view data = body.substr(at, n);
    // A one-byte chunk gets no cut in the middle of its data.
    if (n >= 2) cuts.push_back(stream.size() + n / 2);
    stream += data;
    stream += '\r';
    cuts.push_back(stream.size());
    stream += '\n';
    at += n;
  }
  line("0");
  stream += "\r";
  cuts.push_back(stream.size());
  stream += "\n";
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Cuts that do not move forward, or that would leave an empty last piece, are skipped; the
    // remaining tail is always pushed as the last write.
    if (cut <= from || cut >= stream.size()) continue;
    out.push_back(stream.substr(from, cut - from));
    from = cut;
  }
  out.push_back(stream.substr(from));
  return out;
}

// Builds the head and the body writes for one answer in pattern w. Close-delimited uses an
// HTTP/1.0 status line and no length, so the close ends the body. Chunked sends Transfer-Encoding,
// and every other pattern sends the Content-Length of the body as sent.
wire onWire(Write w, int status, std::string_view contentType, std::string_view plain,
            bool keepAlive, bool gzip) {
  wire out;
  // The body is compressed before framing, so Content-Length and chunk sizes count compressed
  // bytes.
  const std::string packed = gzip ? tracestore::gzip(plain) : std::string();
  const std::string_view body = gzip ? std::string_view(packed) : plain;
  out.close = !keepAlive || w == Write::CloseDelimited || w == Write::ConnectionClose;
  std::string head = w == Write::CloseDelimited ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  // obsolete_reason supplies the standard reason phrase for the status code.
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head += "\r\nContent-Type: ";
  head += contentType;
  head += "\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
  if (w == Write::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (w != Write::CloseDelimited) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // "Connection: close" is sent whenever the connection will end, except for close-delimited,
  // where the close itself ends the body.
  if (out.close && w != Write::CloseDelimited) head += "Connection: close\r\n";
  head += "\r\n";

  auto& writes = out.writes;
  switch (w) {
    case Write::Whole:
      // Head and body go out in one write. This case returns early because that piece always holds
      // at least the head.
      writes.push_back(head + std::string(body));
      return out;
    case Write::HeadThenBody:
    case Write::ConnectionClose:
      writes = {head, std::string(body)};
      break;
    case Write::CloseDelimited:
      // In two pieces: a reader must go on to the close, not stop at its first read.
      writes = {head, std::string(body.substr(0, body.size() / 2)),
                std::string(body.substr(body.size() / 2))};
      break;
    case Write::Trickle:
      writes.push_back(head);
      for (std::size_t i = 0, at = 0; at < body.size(); ++i) {
        writes.emplace_back(body.substr(at, pieceSize(i)));
        at += writes.back().size();
      }
      break;
    case Write::Chunked:
      writes = chunkedWrites(body);
      writes.insert(writes.begin(), head);
      break;
  }
  // Drops empty pieces, such as the body of an empty answer, so that no zero-length write is sent.
  std::erase_if(writes, [](const std::string& piece) { return piece.empty(); });
  return out;
}

// data must already be JSON text; it is inserted as it stands, with zero totals and null errors.
std::string envelope(std::string_view data) {
  std::string out = R"({"data":)";
  out += data;
  out += R"(,"total":0,"limit":0,"offset":0,"errors":null})";
  return out;
}

}  // namespace

std::string_view writeName(Write w) {
  switch (w) {
    case Write::Whole:
      return "whole";
    case Write::HeadThenBody:
      return "head-then-body";
    case Write::Trickle:
      return "trickle";
    case Write::Chunked:
      return "chunked";
    case Write::CloseDelimited:
      return "close-delimited";
    case Write::ConnectionClose:
      return "connection-close";
  }
  // Reached only for a value outside the enumerators above.
  return "?";
}

// The inverse of writeName over kWrites; an unknown name gives nullopt.
std::optional<Write> parseWrite(std::string_view name) {
  for (Write w : kWrites)
    if (writeName(w) == name) return w;
  return std::nullopt;
}

// The message is escaped by nlohmann's dump, so any text yields valid JSON; the body ends in a
// newline.
std::string errorBody(int status, std::string_view message) {
  return R"({"data":null,"total":0,"limit":0,"offset":0,"errors":[{"code":)" +
         std::to_string(status) + R"(,"msg":)" + nlohmann::json(std::string(message)).dump() +
         "}]}\n";
}

namespace {

// A fixed dataset with each trace's answer text made once.
class datasetSource final : public Source {
 public:
  // Without a listed services vector, services are gathered from the spans, sorted and made
  // unique. Each trace's answer text is rendered once here. byID_ keys on the normalized ID, and
  // emplace keeps the first trace when two IDs normalize alike. maxOffset_ is the largest gap
  // between a trace's start and one of its spans' starts.
  explicit datasetSource(Dataset data) : data_(std::move(data)) {
    services_ = data_.services;
    if (services_.empty()) {
      for (const Trace& t : data_.traces)
        for (const Span& sp : t.spans) services_.push_back(sp.service);
      std::sort(services_.begin(), services_.end());
      services_.erase(std::unique(services_.begin(), services_.end()), services_.end());
    }
    for (const Trace& t : data_.traces)
      for (const Span& sp : t.spans) operations_[sp.service].insert(sp.operation);
    for (std::size_t i = 0; i < data_.traces.size(); ++i) {
      const Trace& t = data_.traces[i];
      json_.push_back(traceJSON(t, data_).dump());
      newest_.push_back(i);
      if (auto id = normalTraceID(t.traceID)) byID_.emplace(*id, i);
      const Micros start = t.start();
      for (const Span& sp : t.spans) maxOffset_ = std::max(maxOffset_, sp.start - start);
    }
    // stable_sort keeps dataset order among traces that start at the same instant.
    std::stable_sort(newest_.begin(), newest_.end(), [&](std::size_t a, std::size_t b) {
      return data_.traces[a].start() > data_.traces[b].start();
    });
  }

  const Dataset& data() const { return data_; }
  std::vector<std::string> services() const override { return services_; }
  std::vector<std::string> operations(std::string_view service) const override {
    auto it = operations_.find(service);
    if (it == operations_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  const ProcessTags& processTags() const override { return data_.processTags; }
  Micros maxSpanOffset() const override { return maxOffset_; }

  // Skips traces that start after latest and stops as soon as visit returns false.
  void newestFirst(Micros latest, const std::function<bool(const Trace&)>& visit) const override {
    for (std::size_t i : newest_) {
      const Trace& t = data_.traces[i];
      if (t.start() > latest) continue;
      if (!visit(t)) return;
    }
  }

  // Returns a copy of the trace; textByID avoids that copy for lookups by ID.
  std::optional<Trace> find(std::string_view normalID) const override {
    auto it = byID_.find(std::string(normalID));
    if (it == byID_.end()) return std::nullopt;
    return data_.traces[it->second];
  }

  // The answer text of the dataset's trace with this ID, without copying the trace: a trace
  // of a hundred thousand spans would cost more to copy than to serve.
  const std::string* textByID(std::string_view normalID) const {
    auto it = byID_.find(std::string(normalID));
    return it == byID_.end() ? nullptr : &json_[it->second];
  }

  std::string answerText(const Trace& trace) const override {
    // Traces handed out by newestFirst are the dataset's own; others are made anew.
    if (!data_.traces.empty() && &trace >= data_.traces.data() &&
        &trace < data_.traces.data() + data_.traces.size())
      return json_[static_cast<std::size_t>(&trace - data_.traces.data())];
    return traceJSON(trace, data_).dump();
  }

 private:
  Dataset data_;
  std::vector<std::string> services_;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::set<std::string>, std::less<>> operations_;
  std::vector<std::string> json_;    // each trace's answer text, by dataset index
  std::vector<std::size_t> newest_;  // dataset indexes, newest start first
  std::map<std::string, std::size_t> byID_;
  Micros maxOffset_ = 0;
};

}  // namespace

struct Server::State {
  std::shared_ptr<const Source> source;
  // Set only by the Dataset constructor; getTrace then serves the stored text without copying the
  // trace.
  const datasetSource* dataset = nullptr;  // the source, when it is a fixed dataset

  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::string host;
  std::thread thread;

  mutable std::mutex mu;  // guards everything below
  std::vector<Request> received;
  std::deque<Reply> queued;
  std::map<std::string, Reply> failing;  // by service
  std::function<std::optional<Reply>(const Request&)> interceptor;
  // When set, it replaces the system clock as the default end of a search.
  std::optional<Instant> now;
  NotFound notFound = NotFound::Status404;
  Write write = Write::HeadThenBody;
  std::vector<std::string> lastWrites;

  // A span matches when its service is equal, its operation is equal (if one was asked for), and
  // its start lies in [start, end] with both ends included. Every tag filter must equal, by
  // filterText, a tag with the same key on the span or in its service's process tags.
  bool spanMatches(const Span& s, const std::string& service, const std::string& operation,
                   const std::map<std::string, std::string>& tags, Micros start, Micros end) const {
    if (s.service != service) return false;
    if (!operation.empty() && s.operation != operation) return false;
    if (s.start < start || s.start > end) return false;
    const ProcessTags& processTags = source->processTags();
    auto process = processTags.find(s.service);
    for (const auto& [key, value] : tags) {
      auto carries = [&](const std::vector<Tag>& list) {
        return std::any_of(list.begin(), list.end(), [&](const Tag& t) {
          return t.key == key && filterText(t.value) == value;
        });
      };
      if (!carries(s.tags) && (process == processTags.end() || !carries(process->second)))
        return false;
    }
    return true;
  }

  // Parses the query, answers malformed input with 400 and a parse-error message, and collects the
  // matching traces, newest first. Example: with neither start nor end given and the clock at T,
  // the search covers [T - 48h, T]. A limit of zero or less is taken as 100.
  answer search(const Request& req) const {
    const auto q = parseQuery(req.query);
    const std::string service = first(q, "service").value_or("");
    if (service.empty()) return apiError(400, "parameter 'service' is required");
    std::map<std::string, std::string> tags;
    if (auto text = first(q, "tags")) {
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object())
        return apiError(400, "malformed 'tags' parameter, cannot unmarshal JSON: " + *text);
      for (const auto& [k, v] : parsed.items()) {
        // Every tag filter value must be a JSON string; a number or other value rejects the whole
        // parameter.
        if (!v.is_string())
          return apiError(400, "malformed 'tags' parameter, cannot unmarshal JSON: " + *text);
        tags[k] = v.get<std::string>();
      }
    }
    std::int64_t bounds[3] = {0, 0, kDefaultLimit};
    const char* names[3] = {"start", "end", "limit"};
    bool given[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
      auto text = first(q, names[i]);
      if (!text) continue;
      auto v = parseInt(*text);
      if (!v)
        return apiError(400, std::string("unable to parse param '") + names[i] +
                                 "': strconv.ParseInt: parsing " + base::quote(*text) +
                                 ": invalid syntax");
      bounds[i] = *v;
      given[i] = true;
    }
    Instant clock;
    {
      std::lock_guard lock(mu);
      clock = now.value_or(std::chrono::system_clock::now());
    }
    const Micros end = given[1] ? bounds[1] : micros(clock);
    const Micros start = given[0] ? bounds[0] : end - kDefaultLookback;
    const std::int64_t limit = bounds[2] > 0 ? bounds[2] : kDefaultLimit;
    const std::string operation = first(q, "operation").value_or("");

    std::string list = "[";
    std::int64_t count = 0;
    // Spans start at or after their trace, so older traces than this cannot match.
    const Micros oldest = start - source->maxSpanOffset();
    if (limit > 0) {
      source->newestFirst(end, [&](const Trace& t) {
        if (t.start() < oldest) return false;
        const bool match = std::any_of(t.spans.begin(), t.spans.end(), [&](const Span& s) {
          return spanMatches(s, service, operation, tags, start, end);
        });
        if (!match) return true;
        if (count++ > 0) list += ',';
        list += source->answerText(t);
        // Stops the walk once limit traces are in the list.
        return count < limit;
      });
    }
    list += ']';
    return {200, envelope(list)};
  }

  // The segment is percent-decoded with '+' left as is, then normalized. A malformed ID gets 400.
  // Otherwise the ID is looked up in the dataset's stored text first and then in the source, and a
  // miss is answered as the current NotFound mode says.
  answer getTrace(std::string_view segment) const {
    const std::string id = unescape(segment, false);
    auto normal = normalTraceID(id);
    if (!normal)
      return apiError(400, "strconv.ParseUint: parsing " + base::quote(id) + ": invalid syntax");
    if (dataset)
      if (const std::string* text = dataset->textByID(*normal))
        return {200, envelope("[" + *text + "]")};
    if (auto t = source->find(*normal)) return {200, envelope("[" + source->answerText(*t) + "]")};
    NotFound mode;
    {
      std::lock_guard lock(mu);
      mode = notFound;
    }
    switch (mode) {
      case NotFound::EmptyData:
        return {200, envelope("[]")};
      case NotFound::NullData:
        return {200, envelope("null")};
      case NotFound::Status404:
        break;
    }
    return apiError(404, "trace not found");
  }

  // Routes by the path alone, ignoring the method; any path not listed here gets a plain-text 404.
  answer api(const Request& req) const {
    if (req.path == "/api/services") {
      const std::vector<std::string> services = source->services();
      std::string list = nlohmann::json(services).dump();
      std::string body = R"({"data":)" + list + R"(,"total":)" + std::to_string(services.size()) +
                         R"(,"limit":0,"offset":0,"errors":null})";
      return {200, std::move(body)};
    }
    if (req.path == "/api/traces") return search(req);
    // The path as it came, escapes and all: a service name may hold any byte.
    constexpr std::string_view kServices = "/api/services/", kOps = "/operations";
    // The length check requires at least one byte between the prefix and the suffix.
    if (req.path.starts_with(kServices) && req.path.ends_with(kOps) &&
        req.path.size() > kServices.size() + kOps.size()) {
      const std::string service =
          unescape(std::string_view(req.path).substr(
                       kServices.size(), req.path.size() - kServices.size() - kOps.size()),
                   false);
      const std::vector<std::string> ops = source->operations(service);
      return {200, R"({"data":)" + nlohmann::json(ops).dump() + R"(,"total":)" +
                       std::to_string(ops.size()) + R"(,"limit":0,"offset":0,"errors":null})"};
    }
    constexpr std::string_view kTrace = "/api/traces/";
    if (req.path.starts_with(kTrace) && req.path.size() > kTrace.size())
      return getTrace(std::string_view(req.path).substr(kTrace.size()));
    return {404, "404 page not found\n", "text/plain; charset=utf-8"};
  }

  // Records every request before anything else. Then, in this order, it tries the interceptor, the
  // oldest queued reply, and the failing reply for the searched service; failing replies apply
  // only to /api/traces. A queued reply is used up only when the interceptor gives nothing.
  answer handle(const Request& req) {
    std::function<std::optional<Reply>(const Request&)> fn;
    {
      std::lock_guard lock(mu);
      received.push_back(req);
      fn = interceptor;
    }
    // Called unlocked, so that it may use the server's methods.
    std::optional<Reply> override;
    if (fn) override = fn(req);
    {
      std::lock_guard lock(mu);
      if (!override && !queued.empty()) {
        override = std::move(queued.front());
        queued.pop_front();
      }
      if (!override && req.path == "/api/traces" && !failing.empty()) {
        auto q = parseQuery(req.query);
        auto it = failing.find(first(q, "service").value_or(""));
        if (it != failing.end()) override = it->second;
      }
    }
    // Override replies are always sent as JSON, whatever their body holds.
    if (override) return {override->status, override->body, "application/json", override->stall};
    return api(req);
  }

  // Serves requests one after another on one connection until a read or write fails or an answer
  // closes the connection. buffer lives across requests, so bytes already read beyond one request
  // feed the next.
  net::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    for (;;) {
      http::request_parser<http::string_body> parser;
      // One MiB of header leaves room for long query strings, such as large tag filters.
      parser.header_limit(1 << 20);
      co_await http::async_read(socket, buffer, parser,
                                net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      // A request through a forward proxy comes in absolute form, which a server must take
      // as the path it names.
      if (req.target.starts_with("http://")) {
        const std::size_t path = req.target.find_first_of("/?", 7);
        req.target = path == std::string::npos ? "/" : req.target.substr(path);
      }
      const std::size_t qmark = req.target.find('?');
      req.path = req.target.substr(0, qmark);
      if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);
      req.accept = std::string(msg[http::field::accept]);
      const answer a = handle(req);
      if (a.stall) {
        // A stalled answer holds the connection open with no reply until the 24-hour timer fires
        // or the io_context stops.
        net::steady_timer forever(ioc, std::chrono::hours(24));
        co_await forever.async_wait(net::redirect_error(net::use_awaitable, ec));
        co_return;
      }
      Write pattern;
      {
        std::lock_guard lock(mu);
        pattern = write;
      }
      // An HTTP/1.0 client cannot take chunks; such servers fall back to closing.
      if (pattern == Write::Chunked && msg.version() < 11) pattern = Write::CloseDelimited;
      const auto field = msg[http::field::accept_encoding];
      const std::string_view accepts(field.data(), field.size());
      // Compresses only when Accept-Encoding contains "gzip" anywhere, without weighing q-values,
      // and the body is not empty.
      const bool gzip = accepts.find("gzip") != std::string_view::npos && !a.body.empty();
      wire w = onWire(pattern, a.status, a.contentType, a.body, msg.keep_alive(), gzip);
      {
        std::lock_guard lock(mu);
        // Saved before sending, so a caller can inspect the framing even if the client goes away
        // mid-answer.
        lastWrites = w.writes;
      }
      net::steady_timer pause(ioc);
      // Stops at the first failed pause or write.
      for (std::size_t i = 0; i < w.writes.size() && !ec; ++i) {
        if (pausesBefore(i)) {
          pause.expires_after(kPause);
          co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        co_await net::async_write(socket, net::buffer(w.writes[i]),
                                  net::redirect_error(net::use_awaitable, ec));
      }
      if (ec) co_return;
      if (w.close) {
        // Shutting down the send side before closing lets the peer read to end of stream, which is
        // how a close-delimited body ends.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
        co_return;
      }
    }
  }

  // Each connection gets its own detached coroutine on the same io_context, so every connection is
  // served on the one server thread. The loop ends on the first accept error.
  net::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }
};

Server::Server(Dataset dataset, Options options) : state_(std::make_unique<State>()) {
  auto source = std::make_shared<const datasetSource>(std::move(dataset));
  // The raw pointer is taken before ownership moves into the shared_ptr<const Source>; the object
  // stays alive through s.source.
  state_->dataset = source.get();
  start(std::move(source), std::move(options));
}

Server::Server(std::shared_ptr<const Source> source, Options options)
    : state_(std::make_unique<State>()) {
  start(std::move(source), std::move(options));
}

// Errors from binding surface as boost system_error exceptions from start and are returned as
// "listen tcp <address>:<port>: <message>".
base::Result<std::unique_ptr<Server>> Server::Listen(std::shared_ptr<const Source> source,
                                                     Options options) {
  const std::string where = options.address + ":" + std::to_string(options.port);
  try {
    return std::make_unique<Server>(std::move(source), std::move(options));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(base::Error{"listen tcp " + where + ": " + e.code().message()});
  }
}

// Settings are stored first. Then the acceptor is opened, bound and put to listening on the
// caller's thread, so bind errors throw here and the port is known on return. With port 0 the
// system picks one, read back from the acceptor. Only then do the accept loop and the thread
// start.
void Server::start(std::shared_ptr<const Source> source, Options options) {
  State& s = *state_;
  s.source = std::move(source);
  s.notFound = options.notFound;
  s.write = options.write;
  const tcp::endpoint local(net::ip::make_address(options.address), options.port);
  s.acceptor.open(local.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(local);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.host = options.address;
  net::co_spawn(s.ioc, s.acceptLoop(), net::detached);
  // The thread holds a raw pointer to State; this is sound because the destructor joins the thread
  // before state_ is destroyed.
  s.thread = std::thread([st = state_.get()] { st->ioc.run(); });
}

Server::~Server() {
  // stop makes run return even with coroutines still pending; join must finish before State and
  // its io_context are destroyed.
  state_->ioc.stop();
  state_->thread.join();
}

std::string Server::url() const {
  return "http://" + state_->host + ":" + std::to_string(state_->port);
}

std::uint16_t Server::port() const { return state_->port; }

const Dataset& Server::dataset() const {
  // An empty dataset, returned when the server was built from another kind of Source.
  static const Dataset kNone;
  return state_->dataset ? state_->dataset->data() : kNone;
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

std::vector<std::string> Server::targets() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const Request& r : state_->received) out.push_back(r.target);
  return out;
}

void Server::clearRequests() {
  std::lock_guard lock(state_->mu);
  state_->received.clear();
}

// Queues count copies of the reply; each later request, unless the interceptor answers it, takes
// one in order.
void Server::failNext(int status, std::string body, int count) {
  std::lock_guard lock(state_->mu);
  for (int i = 0; i < count; ++i) state_->queued.push_back({status, body, false});
}

// Truncated JSON sent with status 200.
void Server::garbageNext(int count) { failNext(200, "{\"data\":[{\"traceID\":", count); }

// Each stalled request takes one queued entry and never gets an answer.
void Server::stallNext(int count) {
  std::lock_guard lock(state_->mu);
  for (int i = 0; i < count; ++i) state_->queued.push_back({200, "", true});
}

// Replaces any earlier reply for the same service and stays until clearFaults; it applies only to
// /api/traces searches.
void Server::failService(std::string service, int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->failing[std::move(service)] = Reply{status, std::move(body), false};
}

void Server::intercept(std::function<std::optional<Reply>(const Request&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->interceptor = std::move(fn);
}

// Leaves the clock, the NotFound mode and the write pattern as they are.
void Server::clearFaults() {
  std::lock_guard lock(state_->mu);
  state_->queued.clear();
  state_->failing.clear();
  state_->interceptor = nullptr;
}

void Server::setNow(Instant now) {
  std::lock_guard lock(state_->mu);
  state_->now = now;
}

void Server::setNotFound(NotFound mode) {
  std::lock_guard lock(state_->mu);
  state_->notFound = mode;
}

// Read once per answer, so the new pattern applies to answers framed from now on.
void Server::setWrite(Write w) {
  std::lock_guard lock(state_->mu);
  state_->write = w;
}

std::vector<std::string> Server::lastWrites() const {
  std::lock_guard lock(state_->mu);
  return state_->lastWrites;
}

}  // namespace tracestore
