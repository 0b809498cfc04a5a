#include "lib/mcpserver/streamable.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <fstream>
#include <list>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/random.h>
#include <sys/socket.h>

#include "lib/fiber/fiber.hpp"
#include "lib/httpserver/conn.hpp"
#include "lib/mcpserver/jsonwrite.hpp"

namespace mcpserver {
namespace {

using httpserver::Conn;
namespace net = httpserver::net;
namespace beast = httpserver::beast;
namespace http = httpserver::http;
using tcp = net::ip::tcp;

constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// How long the head of an answer stream waits for the first event, so that head and answer
// leave in one write: a separate head costs a send and a wake-up of the client each. Long
// enough for a typical store query under load (tens of milliseconds), short enough that a
// slow call's stream still starts at once to the eye; an event that comes first (progress,
// a log line) goes out with the head at once.
constexpr auto kHeadGrace = std::chrono::milliseconds(50);
// Events at least this large are written from where they lie instead of being copied into the
// write buffer; below it, one buffer means one send.
constexpr std::size_t kCopiedEvent = std::size_t{64} << 10;
constexpr std::size_t kMaxBatch = 100;
constexpr std::size_t kMaxNesting = 512;
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kUnsupportedVersion =
    "Bad Request: Unsupported protocol version (supported versions: "
    "2026-07-28,2025-11-25,2025-06-18,2025-03-26,2024-11-05)";
constexpr std::string_view kStatelessOnlyVersion = "2026-07-28";

struct InFlight;

// One open server-sent-event stream. It belongs to its connection's thread: its members
// are touched only there, and other threads reach it through post().
struct Stream : std::enable_shared_from_this<Stream> {
  explicit Stream(const net::any_io_executor& ex) : exec(ex), timer(ex) {}

  template <class F>
  void post(F&& f) {
    net::post(exec, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      f(*self);
      self->timer.cancel();  // wakes the writer to look at what changed
    });
  }

  net::any_io_executor exec;
  net::steady_timer timer;
  std::deque<std::string> ready;  // events not yet written
  int pending = 0;                // requests still without an answer
  bool clientGone = false;
  bool ended = false;  // the server ends the stream (its session was deleted)
  std::vector<std::shared_ptr<InFlight>> requests;
};

// A request being served. Its answer is delivered at most once: a cancelled request
// delivers none and whatever its handler returns later is dropped.
struct InFlight {
  std::stop_source stop;
  std::atomic<bool> finished{false};
  // Weak: the stream owns its requests, and an answer for a stream that is gone has nowhere
  // to go.
  std::weak_ptr<Stream> stream;

  void finish(std::optional<std::string> event) {
    if (finished.exchange(true)) return;
    auto target = stream.lock();
    if (!target) return;
    target->post([ev = std::move(event)](Stream& s) mutable {
      if (ev) s.ready.push_back(std::move(*ev));
      --s.pending;
    });
  }
  void cancel() {
    stop.request_stop();
    finish(std::nullopt);
  }
};

using Clock = std::chrono::steady_clock;

struct Session {
  SessionState state;
  std::mutex mu;  // guards the members below
  bool ended = false;
  std::unordered_map<std::string, std::shared_ptr<InFlight>> inflight;
  std::shared_ptr<Stream> getStream;

  // Guarded by the lock of the SessionTable that holds the session.
  bool listed = true;                     // still in the table
  int users = 0;                          // requests being served that name the session
  Clock::time_point lastUsed;             // when the last of them arrived or ended
  std::list<Session*>::iterator idlePos;  // in the table's idle list while users is 0
};

// Ends a session that has left its table: its requests in flight are cancelled and its GET
// stream ends.
void finishEnding(Session& session) {
  std::unordered_map<std::string, std::shared_ptr<InFlight>> inflight;
  std::shared_ptr<Stream> get;
  {
    std::lock_guard lock(session.mu);
    session.ended = true;
    inflight.swap(session.inflight);
    get = std::move(session.getStream);
  }
  for (auto& [key, f] : inflight) f->cancel();
  if (get) get->post([](Stream& s) { s.ended = true; });
}

class SessionTable;

// A request's hold on the session it names, from lookup until the request is answered.
// While one is held the session is in use and cannot idle out; letting go counts as the
// session's last use. It reads as the session itself.
class SessionUse {
 public:
  SessionUse() = default;
  SessionUse(std::shared_ptr<SessionTable> table, std::shared_ptr<Session> session)
      : table_(std::move(table)), session_(std::move(session)) {}
  SessionUse(SessionUse&&) noexcept = default;
  SessionUse& operator=(SessionUse&&) = delete;
  ~SessionUse();

  explicit operator bool() const { return session_ != nullptr; }
  Session& operator*() const { return *session_; }
  Session* operator->() const { return session_.get(); }
  operator const std::shared_ptr<Session>&() const { return session_; }

 private:
  std::shared_ptr<SessionTable> table_;
  std::shared_ptr<Session> session_;
};

// The open sessions: found by id in constant time, and listed from the longest idle to the
// most recently used, so that the sessions to end are always at the front. Shared with every
// SessionUse, since a request may let go after the handler is gone.
class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  explicit SessionTable(StreamableOptions options) : options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return Clock::now(); };
  }

  // The session named id, held for one request; empty when there is none. A session found
  // idled out is ended now and not returned.
  SessionUse acquire(const std::string& id) {
    const auto now = options_.now();
    std::shared_ptr<Session> expired;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return {};
      Session& session = *it->second;
      if (!idledOut(session, now)) {
        if (session.users++ == 0) idle_.erase(session.idlePos);
        session.lastUsed = now;
        return SessionUse(shared_from_this(), it->second);
      }
      expired = unlist(session);
    }
    finishEnding(*expired);
    return {};
  }

  void release(Session& session) {
    const auto now = options_.now();
    std::lock_guard lock(mu_);
    session.lastUsed = now;
    if (--session.users == 0 && session.listed)
      session.idlePos = idle_.insert(idle_.end(), &session);
  }

  // Adds a new session after ending those that idled out and, at the cap, the longest-idle
  // one. False when the table is full of sessions in use. The idle ones are ended oldest
  // first, so only the front of the list is looked at, and a lookup stays constant-time.
  bool admit(const std::shared_ptr<Session>& session) {
    const auto now = options_.now();
    std::vector<std::shared_ptr<Session>> ended;
    bool room = true;
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty() && idleFor(*idle_.front(), now)) endFront(ended, now);
      if (options_.maxSessions > 0 && sessions_.size() >= options_.maxSessions) {
        room = false;
        for (std::size_t n = idle_.size(); n > 0 && !room; --n) room = endFront(ended, now);
      }
      if (room) {
        session->lastUsed = now;
        session->idlePos = idle_.insert(idle_.end(), session.get());
        sessions_.emplace(session->state.id, session);
        if (observer_) observer_->sessionOpened();
      }
    }
    for (const auto& s : ended) finishEnding(*s);
    return room;
  }

  // Takes the session named id out of the table; null when it is not there.
  std::shared_ptr<Session> remove(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    return unlist(*it->second);
  }

  std::vector<std::string> ids() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, session] : sessions_) out.push_back(id);
    return out;
  }

  std::size_t maxSessions() const { return options_.maxSessions; }

  // Told of every session opened and ended; set before serving.
  void setObserver(std::shared_ptr<Observer> observer) { observer_ = std::move(observer); }

 private:
  // A request counts until it is answered or cancelled; its handler may run on a little.
  static bool hasInflight(Session& session) {
    std::lock_guard lock(session.mu);
    return std::any_of(session.inflight.begin(), session.inflight.end(),
                       [](const auto& entry) { return !entry.second->finished.load(); });
  }

  bool idleFor(const Session& session, Clock::time_point now) const {
    return options_.sessionIdle > std::chrono::nanoseconds(0) &&
           now - session.lastUsed >= options_.sessionIdle;
  }

  // Idle for the whole idle time, held by no request, with nothing in flight.
  bool idledOut(Session& session, Clock::time_point now) const {
    return session.users == 0 && idleFor(session, now) && !hasInflight(session);
  }

  // Ends the longest-idle session into ended, unless it has a request in flight that no
  // connection holds (answers to a client that went away are not waited for): that one
  // counts as used now and goes to the back. Under mu_.
  bool endFront(std::vector<std::shared_ptr<Session>>& ended, Clock::time_point now) {
    Session& oldest = *idle_.front();
    if (hasInflight(oldest)) {
      oldest.lastUsed = now;
      idle_.splice(idle_.end(), idle_, idle_.begin());
      return false;
    }
    ended.push_back(unlist(oldest));
    return true;
  }

  // Under mu_.
  std::shared_ptr<Session> unlist(Session& session) {
    auto it = sessions_.find(session.state.id);
    std::shared_ptr<Session> owned = std::move(it->second);
    sessions_.erase(it);
    if (session.users == 0) idle_.erase(session.idlePos);
    session.listed = false;
    if (observer_) observer_->sessionClosed();
    return owned;
  }

  StreamableOptions options_;
  std::mutex mu_;  // guards the members below and the table-side members of each Session
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::list<Session*> idle_;  // the sessions no request holds, longest idle first
  std::shared_ptr<Observer> observer_;
};

SessionUse::~SessionUse() {
  if (session_) table_->release(*session_);
}

struct Message {
  enum Kind { kRequest, kNotification, kResponse } kind;
  json id;
  std::string method;
  json params;
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// How deeply arrays and objects nest in a JSON text (strings skipped). Messages are checked
// before they are parsed: validating, quoting and writing values walk them recursively, and
// no client message needs more than a few levels, so a deeper one is refused outright.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string mediaType(std::string_view v) { return lower(trim(v.substr(0, v.find(';')))); }

// Which of application/json and text/event-stream the Accept header covers.
void accepted(std::string_view header, bool& json, bool& events) {
  json = events = header.empty();
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string m = mediaType(header.substr(0, comma));
    if (m == "*/*") json = events = true;
    if (m == "application/json" || m == "application/*") json = true;
    if (m == "text/event-stream" || m == "text/*") events = true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
}

bool isLoopback(const net::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  const auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

bool isLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  if (name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return name.substr(1, close - 1) == "::1";
  }
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (lower(name) == "localhost") return true;
  beast::error_code ec;
  auto a = net::ip::make_address_v4(std::string(name), ec);
  return !ec && a.to_bytes()[0] == 127;
}

bool servedVersion(std::string_view v) {
  for (const char* s : kSupportedVersions)
    if (v == s) return true;
  return false;
}

std::string newSessionID() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::ifstream urandom("/dev/urandom", std::ios::binary);
      urandom.read(reinterpret_cast<char*>(raw), sizeof raw);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : raw) {
    id += kHex[c >> 4];
    id += kHex[c & 0xF];
  }
  return id;
}

// Ids are compared with their JSON type: "1" and 1 are different requests.
std::string idKey(const json& id) {
  if (id.is_string()) return "s" + id.get<std::string>();
  return "i" + writeJSON(id);
}

bool validID(const json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

std::optional<Message> classify(json& m) {
  if (!m.is_object()) return std::nullopt;
  auto v = m.find("jsonrpc");
  if (v == m.end() || *v != "2.0") return std::nullopt;
  auto id = m.find("id");
  auto method = m.find("method");
  if (method != m.end()) {
    if (!method->is_string()) return std::nullopt;
    Message msg{Message::kNotification, nullptr, method->get<std::string>(), nullptr};
    if (auto p = m.find("params"); p != m.end()) msg.params = std::move(*p);
    if (id != m.end()) {
      if (!validID(*id)) return std::nullopt;
      msg.kind = Message::kRequest;
      msg.id = *id;
    }
    return msg;
  }
  if (id != m.end() && (m.contains("result") || m.contains("error")))
    return Message{Message::kResponse, *id, {}, nullptr};
  return std::nullopt;
}

std::string responseText(const json& id, const Reply& reply) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  appendJSON(out, id);
  if (reply) {
    out += R"(,"result":)";
    out += *reply;
  } else {
    out += R"(,"error":{"code":)";
    out += std::to_string(reply.error().code);
    out += R"(,"message":)";
    appendJSONString(out, reply.error().message);
    if (reply.error().data) {
      out += R"(,"data":)";
      appendJSON(out, *reply.error().data);
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::string eventText(std::string_view message) {
  std::string out = "event: message\ndata: ";
  out += message;
  out += "\n\n";
  return out;
}

// eventText(responseText(id, reply)) in one copy of the result. It takes the reply, so that
// a large one is freed wherever the event is made.
std::string responseEvent(const json& id, Reply reply) {
  static constexpr std::string_view kHead = "event: message\ndata: ";
  if (!reply) return eventText(responseText(id, reply));
  std::string out;
  out.reserve(kHead.size() + reply->size() + 64);
  out += kHead;
  out += R"({"jsonrpc":"2.0","id":)";
  appendJSON(out, id);
  out += R"(,"result":)";
  out += *reply;
  out += "}\n\n";
  return out;
}

std::string rpcErrorBody(int code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":null,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  appendJSONString(out, message);
  out += "}}";
  return out;
}

// Watches the connection while a stream waits, so that a client that goes away is noticed
// at once and its requests are cancelled.
void watchPeer(tcp::socket& sock, const std::shared_ptr<Stream>& s) {
  const int fd = sock.native_handle();
  sock.async_wait(tcp::socket::wait_read, [s, fd](const beast::error_code& ec) {
    if (ec) return;
    char c;
    const auto n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      s->clientGone = true;
      s->timer.cancel();
    }
  });
}

class StreamableHandler final : public httpserver::StreamHandler {
 public:
  StreamableHandler(Server& server, StreamableOptions options)
      : server_(server),
        maxCalls_(options.maxCalls),
        stateless_(options.stateless),
        table_(std::make_shared<SessionTable>(std::move(options))) {
    table_->setObserver(server.observer());
  }
  // The HTTP server is torn down first and its event loops no longer run, so no handler
  // can resume after this; cancel what is still registered.
  ~StreamableHandler() override {
    for (const auto& id : table_->ids()) endSession(id);
  }

  net::awaitable<bool> serve(Conn& conn) override;

 private:
  net::awaitable<bool> refuse(
      Conn& conn, http::status status, std::string_view text,
      std::vector<std::pair<std::string_view, std::string_view>> extra = {});
  net::awaitable<bool> refuseRpc(Conn& conn, int code, std::string_view message);
  net::awaitable<bool> handlePost(Conn& conn, std::string_view revision);
  net::awaitable<bool> handleGet(Conn& conn);
  net::awaitable<bool> handleDelete(Conn& conn);
  net::awaitable<bool> writeStream(Conn& conn, const std::shared_ptr<Stream>& stream,
                                   std::string_view sessionID, bool isGet);

  // Finds the session named by the request and holds it for the request; sets status when
  // there is none (or it had idled out, which ends it now).
  SessionUse lookup(const Conn& conn, http::status& status, std::string& text);
  void dispatch(const std::shared_ptr<Session>& session, const std::shared_ptr<Stream>& stream,
                Message msg);
  void cancelRequest(Session& session, const json& requestID);
  void endSession(const std::string& id);

  Server& server_;
  std::size_t maxCalls_;
  bool stateless_;
  std::shared_ptr<SessionTable> table_;
  std::atomic<std::size_t> calls_{0};  // handlers started and not yet finished
};

net::awaitable<bool> StreamableHandler::refuse(
    Conn& conn, http::status status, std::string_view text,
    std::vector<std::pair<std::string_view, std::string_view>> extra) {
  bool tooLarge = false;
  const bool keep = co_await conn.readBody(kDrainLimit, tooLarge);
  extra.emplace_back("X-Content-Type-Options", "nosniff");
  co_return co_await conn.respond(status, kTextPlain, std::string(text) + "\n", keep, extra);
}

net::awaitable<bool> StreamableHandler::refuseRpc(Conn& conn, int code, std::string_view message) {
  co_return co_await conn.respond(http::status::bad_request, "application/json",
                                  rpcErrorBody(code, message));
}

net::awaitable<bool> StreamableHandler::serve(Conn& conn) {
  const auto& req = conn.req();
  if (isLoopback(conn.local.address())) {
    std::string_view host = sv(req[http::field::host]);
    if (!isLoopbackHost(host))
      co_return co_await refuse(conn, http::status::forbidden,
                                "Forbidden: invalid Host header " + base::quote(host));
  }
  const auto method = req.method();
  // Without sessions there is no stream to open with GET and nothing for DELETE to end.
  const bool allowed = stateless_ ? method == http::verb::post
                                  : method == http::verb::get || method == http::verb::post ||
                                        method == http::verb::delete_;
  if (!allowed) {
    std::vector<std::pair<std::string_view, std::string_view>> allow;
    allow.emplace_back("Allow", stateless_ ? "POST" : "GET, POST, DELETE");
    co_return co_await refuse(conn, http::status::method_not_allowed, "Method Not Allowed", allow);
  }
  std::string revision = "2025-03-26";
  if (auto it = req.find("Mcp-Protocol-Version"); it != req.end()) {
    revision = std::string(sv(it->value()));
    // That revision changes more than the transport (it has no initialize handshake), so
    // being stateless does not make it served.
    if (revision == kStatelessOnlyVersion)
      co_return co_await refuse(
          conn, http::status::bad_request,
          stateless_
              ? "Bad Request: protocol version 2026-07-28 is not served"
              : "Bad Request: protocol version 2026-07-28 is served only by stateless transports");
    if (!servedVersion(revision))
      co_return co_await refuse(conn, http::status::bad_request, kUnsupportedVersion);
  }
  if (method == http::verb::post) co_return co_await handlePost(conn, revision);
  if (method == http::verb::get) co_return co_await handleGet(conn);
  co_return co_await handleDelete(conn);
}

SessionUse StreamableHandler::lookup(const Conn& conn, http::status& status, std::string& text) {
  auto it = conn.req().find("Mcp-Session-Id");
  if (it == conn.req().end()) {
    status = http::status::bad_request;
    text = "Bad Request: missing Mcp-Session-Id header";
    return {};
  }
  SessionUse session = table_->acquire(std::string(sv(it->value())));
  if (!session) {
    status = http::status::not_found;
    text = "session not found";
  }
  return session;
}

net::awaitable<bool> StreamableHandler::handlePost(Conn& conn, std::string_view revision) {
  const auto& req = conn.req();
  bool wantsJSON = false, wantsEvents = false;
  accepted(sv(req[http::field::accept]), wantsJSON, wantsEvents);
  if (!wantsJSON || !wantsEvents)
    co_return co_await refuse(
        conn, http::status::not_acceptable,
        "Not Acceptable: Accept must include application/json and text/event-stream");
  if (mediaType(sv(req[http::field::content_type])) != "application/json")
    co_return co_await refuse(conn, http::status::unsupported_media_type,
                              "Unsupported Media Type: Content-Type must be application/json");

  bool tooLarge = false;
  if (!co_await conn.readBody(kMaxBodyBytes, tooLarge)) {
    if (!tooLarge) co_return false;  // the client went away mid-body
    co_return co_await conn.respond(
        http::status::payload_too_large, kTextPlain,
        "request body exceeds " + std::to_string(kMaxBodyBytes) + " bytes\n", false);
  }

  if (nestingDepth(req.body()) > kMaxNesting)
    co_return co_await refuseRpc(
        conn, -32700,
        "Parse error: nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  json body = json::parse(req.body(), nullptr, false);
  if (body.is_discarded()) co_return co_await refuseRpc(conn, -32700, "Parse error");
  const bool batch = body.is_array();
  if (batch) {
    if (revision >= std::string_view("2025-06-18"))
      co_return co_await refuseRpc(
          conn, -32600,
          "Invalid Request: batches are not supported in protocol version " +
              std::string(revision));
    if (body.empty() || body.size() > kMaxBatch)
      co_return co_await refuseRpc(
          conn, -32600, "Invalid Request: batch of " + std::to_string(body.size()) + " messages");
  }
  std::vector<Message> messages;
  bool initialize = false;
  auto take = [&](json& m) {
    auto msg = classify(m);
    if (!msg) return false;
    if (msg->kind == Message::kRequest && msg->method == "initialize") initialize = true;
    messages.push_back(std::move(*msg));
    return true;
  };
  if (batch) {
    for (auto& m : body)
      if (!take(m)) co_return co_await refuseRpc(conn, -32600, "Invalid Request");
  } else if (!take(body)) {
    co_return co_await refuseRpc(conn, -32600, "Invalid Request");
  }

  if (initialize) {
    if (batch)
      co_return co_await refuseRpc(conn, -32600,
                                   "Invalid Request: initialize must not be sent in a batch");
    if (!stateless_ && req.find("Mcp-Session-Id") != req.end()) {
      http::status status{};
      std::string text;
      if (!lookup(conn, status, text)) co_return co_await refuse(conn, status, text);
      co_return co_await refuseRpc(conn, -32600, "Invalid Request: session already initialized");
    }
    std::string negotiated;
    Reply reply = server_.initialize(messages[0].params, negotiated);
    auto stream = std::make_shared<Stream>(conn.stream.get_executor());
    stream->ready.push_back(eventText(responseText(messages[0].id, reply)));
    std::string id;
    if (reply && !stateless_) {
      auto session = std::make_shared<Session>();
      id = newSessionID();
      session->state.id = id;
      session->state.protocolVersion = negotiated;
      if (!table_->admit(session))
        co_return co_await conn.respond(http::status::service_unavailable, kTextPlain,
                                        "Service Unavailable: all " +
                                            std::to_string(table_->maxSessions()) +
                                            " sessions are in use\n");
    }
    co_return co_await writeStream(conn, stream, id, false);
  }

  http::status status{};
  std::string text;
  SessionUse use = stateless_ ? SessionUse() : lookup(conn, status, text);
  if (!stateless_ && !use) co_return co_await conn.respond(status, kTextPlain, text + "\n");
  // Without sessions each POST gets protocol state of its own, under the request's revision,
  // which lives as long as the POST's requests.
  std::shared_ptr<Session> session = use;
  if (stateless_) {
    session = std::make_shared<Session>();
    session->state.protocolVersion = revision;
  }

  auto stream = std::make_shared<Stream>(conn.stream.get_executor());
  bool anyRequest = false;
  for (auto& m : messages) {
    if (m.kind == Message::kNotification && m.method == "notifications/cancelled" &&
        m.params.is_object() && m.params.contains("requestId"))
      cancelRequest(*session, m.params["requestId"]);
    if (m.kind != Message::kRequest) continue;
    anyRequest = true;
    dispatch(session, stream, std::move(m));
  }
  if (!anyRequest) co_return co_await conn.respond(http::status::accepted, "", "");
  co_return co_await writeStream(conn, stream, "", false);
}

void StreamableHandler::dispatch(const std::shared_ptr<Session>& session,
                                 const std::shared_ptr<Stream>& stream, Message msg) {
  // dispatch runs on the stream's own thread, so what is answered here goes straight into
  // the stream, without the hand-off that answers from handlers take.
  auto answerNow = [&stream](const json& id, const Reply& reply) {
    stream->ready.push_back(eventText(responseText(id, reply)));
  };
  auto run = [&server = server_, &session](const Message& m, const std::stop_token& stop) {
    try {
      const CallContext ctx{stop, session->state.id};
      return server.handle(session->state, m.method, m.params, ctx);
    } catch (const std::exception& e) {
      return Reply(
          std::unexpected(RpcError{-32603, std::string("internal error: ") + e.what(), {}}));
    }
  };
  if (Server::answersInline(msg.method)) {
    bool ended = false;
    {
      std::lock_guard lock(session->mu);
      ended = session->ended;
    }
    if (!ended) answerNow(msg.id, run(msg, {}));
    return;
  }
  const std::size_t running = calls_.fetch_add(1) + 1;
  if (maxCalls_ != 0 && running > maxCalls_) {
    calls_.fetch_sub(1);
    answerNow(msg.id,
              std::unexpected(RpcError{
                  -32000, "server busy: " + std::to_string(maxCalls_) + " calls in flight", {}}));
    return;
  }

  auto f = std::make_shared<InFlight>();
  f->stream = stream;
  ++stream->pending;
  stream->requests.push_back(f);
  const std::string key = idKey(msg.id);
  bool ended = false;
  {
    std::lock_guard lock(session->mu);
    ended = session->ended;
    if (!ended) session->inflight[key] = f;
  }
  if (ended) {
    calls_.fetch_sub(1);
    f->cancel();
    return;
  }
  fiber::spawn(stream->exec, [this, f, session, key, run, msg = std::move(msg)] {
    // A client that went away while the call waited to start gets nothing started.
    if (!f->stop.stop_requested()) {
      Reply reply = run(msg, f->stop.get_token());
      // Copying a result of tens of megabytes into its event is kept off the event loop.
      const bool heavy = reply && reply->size() >= fiber::kHeavyBytes;
      f->finish(fiber::offloadIf(heavy, [&] { return responseEvent(msg.id, std::move(reply)); }));
    }
    f->finish(std::nullopt);
    {
      std::lock_guard lock(session->mu);
      if (auto it = session->inflight.find(key); it != session->inflight.end() && it->second == f)
        session->inflight.erase(it);
    }
    calls_.fetch_sub(1);
  });
}

void StreamableHandler::cancelRequest(Session& session, const json& requestID) {
  if (!validID(requestID)) return;
  std::shared_ptr<InFlight> f;
  {
    std::lock_guard lock(session.mu);
    auto it = session.inflight.find(idKey(requestID));
    if (it == session.inflight.end()) return;
    f = it->second;
    session.inflight.erase(it);
  }
  f->cancel();
}

void StreamableHandler::endSession(const std::string& id) {
  if (auto session = table_->remove(id)) finishEnding(*session);
}

net::awaitable<bool> StreamableHandler::handleGet(Conn& conn) {
  bool wantsJSON = false, wantsEvents = false;
  accepted(sv(conn.req()[http::field::accept]), wantsJSON, wantsEvents);
  if (!wantsEvents)
    co_return co_await refuse(conn, http::status::not_acceptable,
                              "Not Acceptable: Accept must include text/event-stream");
  http::status status{};
  std::string text;
  auto session = lookup(conn, status, text);
  if (!session) co_return co_await refuse(conn, status, text);
  bool tooLarge = false;
  if (!co_await conn.readBody(kDrainLimit, tooLarge)) co_return false;
  auto stream = std::make_shared<Stream>(conn.stream.get_executor());
  {
    std::lock_guard lock(session->mu);
    if (session->getStream || session->ended) {
      // Fall through to answer outside the lock.
      stream = nullptr;
    } else {
      session->getStream = stream;
    }
  }
  if (!stream)
    co_return co_await conn.respond(http::status::conflict, kTextPlain,
                                    "Conflict: a GET stream is already open for this session\n");
  const bool keep = co_await writeStream(conn, stream, "", true);
  std::lock_guard lock(session->mu);
  if (session->getStream == stream) session->getStream = nullptr;
  co_return keep;
}

net::awaitable<bool> StreamableHandler::handleDelete(Conn& conn) {
  http::status status{};
  std::string text;
  auto session = lookup(conn, status, text);
  if (!session) co_return co_await refuse(conn, status, text);
  endSession(session->state.id);
  bool tooLarge = false;
  const bool keep = co_await conn.readBody(kDrainLimit, tooLarge);
  co_return co_await conn.respond(http::status::no_content, "", "", keep);
}

net::awaitable<bool> StreamableHandler::writeStream(Conn& conn,
                                                    const std::shared_ptr<Stream>& stream,
                                                    std::string_view sessionID, bool isGet) {
  // The stream is framed here rather than by Beast's serializer so that the head, the events
  // ready so far and the final chunk leave in one write whenever they can: each write is a
  // segment the client must wait for.
  const bool keepAlive = conn.req().keep_alive();
  conn.answerStatus = 200;
  // What the next write sends, in order. A large event is a piece of its own, written where
  // it lies: copying megabytes into one buffer would hold the event loop as long as the copy.
  std::vector<std::string> pieces(1);
  std::string* out = &pieces.back();
  *out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  if (!sessionID.empty()) *out += "Mcp-Session-Id: " + std::string(sessionID) + "\r\n";
  if (!keepAlive) *out += "Connection: close\r\n";
  *out += "Transfer-Encoding: chunked\r\n\r\n";
  auto appendChunk = [&pieces, &out](std::string data) {
    char size[20];
    auto r = std::to_chars(size, size + sizeof size, data.size(), 16);
    out->append(size, r.ptr);
    *out += "\r\n";
    if (data.size() < kCopiedEvent) {
      *out += data;
      *out += "\r\n";
      return;
    }
    pieces.push_back(std::move(data));
    out = &pieces.emplace_back("\r\n");
  };
  std::vector<net::const_buffer> buffers;
  auto done = [&] { return isGet ? stream->ended : stream->pending == 0; };

  beast::error_code ec;
  // A quick answer should not cost a separate write of the head: wait for it a moment (the
  // head still goes out soon for anything slower, so clients see the stream start).
  if (!done()) {
    stream->timer.expires_after(kHeadGrace);
    co_await stream->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  bool watching = false;
  for (;;) {
    while (!stream->ready.empty()) {
      appendChunk(std::move(stream->ready.front()));
      stream->ready.pop_front();
    }
    const bool finished = done() || stream->clientGone;
    if (finished && !stream->clientGone) *out += "0\r\n\r\n";
    buffers.clear();
    for (const std::string& p : pieces)
      if (!p.empty()) buffers.push_back(net::buffer(p));
    if (!buffers.empty() && !stream->clientGone) {
      co_await net::async_write(conn.stream, buffers, net::redirect_error(net::use_awaitable, ec));
      if (ec) stream->clientGone = true;
    }
    pieces.resize(1);
    out = &pieces.back();
    out->clear();
    if (finished || stream->clientGone) break;
    // What arrived while the write was under way woke no one: look again before sleeping.
    if (!stream->ready.empty() || done()) continue;
    if (!watching) {
      watchPeer(conn.stream.socket(), stream);
      watching = true;
    }
    stream->timer.expires_after(kKeepAliveEvery);
    co_await stream->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (!ec && !stream->clientGone && stream->ready.empty() && !done())
      appendChunk(": keepalive\n\n");  // also shows whether the client is still there
  }
  if (watching) conn.stream.socket().cancel(ec);  // stop watching the peer
  if (stream->clientGone) {
    for (auto& f : stream->requests) f->cancel();
    co_return false;
  }
  co_return keepAlive;
}

}  // namespace

std::shared_ptr<httpserver::Handler> NewStreamableHTTPHandler(Server& server,
                                                              StreamableOptions options) {
  return std::make_shared<StreamableHandler>(server, std::move(options));
}

}  // namespace mcpserver
