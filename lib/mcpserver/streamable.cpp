#include "lib/mcpserver/streamable.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <stop_token>
#include <unordered_set>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>

#include "lib/fiber/fiber.hpp"
#include "lib/httpserver/conn.hpp"
#include "lib/jsonrpc/jsonrpc.hpp"
#include "lib/mcpserver/http_rules.hpp"
#include "lib/mcpserver/sessions.hpp"
#include "lib/mcpserver/stream.hpp"

namespace mcpserver::streamable {
namespace {

using httpserver::Conn;
namespace net = httpserver::net;
namespace beast = httpserver::beast;
namespace http = httpserver::http;
using tcp = net::ip::tcp;
using jsonrpc::Message;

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
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kUnsupportedVersion =
    "Bad Request: Unsupported protocol version (supported versions: "
    "2026-07-28,2025-11-25,2025-06-18,2025-03-26,2024-11-05)";
constexpr std::string_view kStatelessOnlyVersion = "2026-07-28";

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string eventText(std::string_view message) {
  std::string out = "event: message\ndata: ";
  out += message;
  out += "\n\n";
  return out;
}

// eventText(jsonrpc::responseText(id, reply)) in one copy of the result. It takes the reply, so
// that a large one is freed wherever the event is made.
std::string responseEvent(const json& id, Reply reply) {
  static constexpr std::string_view kHead = "event: message\ndata: ";
  std::string out;
  out.reserve(kHead.size() + (reply ? reply->size() : 0) + 64);
  out += kHead;
  jsonrpc::appendResponse(out, id, reply);
  out += "\n\n";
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
        maxPerSession_(options.maxCallsPerSession),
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
  void sweep() { table_->sweep(); }
  void stopping() override;
  void stopNow() override;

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
  std::size_t maxPerSession_;
  bool stateless_;
  std::shared_ptr<SessionTable> table_;
  std::atomic<std::size_t> calls_{0};  // handlers started and not yet finished

  // What a server stop must reach: the open GET streams and the requests in flight.
  std::atomic<bool> stopping_{false};
  std::mutex openMu_;
  std::unordered_set<std::shared_ptr<Stream>> getStreams_;
  std::unordered_set<std::shared_ptr<InFlight>> running_;
};

void StreamableHandler::stopping() {
  stopping_ = true;
  std::lock_guard lock(openMu_);
  // A GET stream carries nothing a stop should wait for: end it, and the client may open
  // another elsewhere.
  for (const auto& s : getStreams_) s->post([](Stream& st) { st.ended = true; });
}

void StreamableHandler::stopNow() {
  std::vector<std::shared_ptr<InFlight>> cut;
  {
    std::lock_guard lock(openMu_);
    cut.assign(running_.begin(), running_.end());
  }
  for (const auto& f : cut) {
    f->stop.request_stop();
    f->finish(responseEvent(
        f->id, std::unexpected(RpcError{jsonrpc::kServerError,
                                        "server stopping: the call did not finish before the "
                                        "server had to stop; send it again",
                                        {}})));
  }
}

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
                                  jsonrpc::rpcErrorBody(code, message));
}

net::awaitable<bool> StreamableHandler::serve(Conn& conn) {
  const auto& req = conn.req();
  if (isLoopback(conn.local.address())) {
    std::string_view host = sv(req[http::field::host]);
    if (!isLoopbackHost(host))
      co_return co_await refuse(conn, http::status::forbidden,
                                "Forbidden: invalid Host header " + base::quote(host));
  }
  // Which session or revision a request meant would be a guess: this server and anything in
  // front of it could each take another one of the two.
  for (const std::string_view once : {"Mcp-Session-Id", "MCP-Protocol-Version"}) {
    if (req.count(beast::string_view(once.data(), once.size())) > 1)
      co_return co_await refuse(conn, http::status::bad_request,
                                "Bad Request: too many " + std::string(once) + " headers");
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

  if (jsonrpc::nestingDepth(req.body()) > jsonrpc::kMaxNesting)
    co_return co_await refuseRpc(
        conn, jsonrpc::kParseError,
        "Parse error: nesting deeper than " + std::to_string(jsonrpc::kMaxNesting) + " levels");
  json body = json::parse(req.body(), nullptr, false);
  if (body.is_discarded()) co_return co_await refuseRpc(conn, jsonrpc::kParseError, "Parse error");
  const bool batch = body.is_array();
  if (batch) {
    if (revision >= std::string_view("2025-06-18"))
      co_return co_await refuseRpc(
          conn, jsonrpc::kInvalidRequest,
          "Invalid Request: batches are not supported in protocol version " +
              std::string(revision));
    if (body.empty() || body.size() > kMaxBatch)
      co_return co_await refuseRpc(
          conn, jsonrpc::kInvalidRequest,
          "Invalid Request: batch of " + std::to_string(body.size()) + " messages");
  }
  std::vector<Message> messages;
  bool initialize = false;
  auto take = [&](json& m) {
    auto msg = jsonrpc::classify(m);
    if (!msg) return false;
    if (msg->kind == Message::kRequest && msg->method == "initialize") initialize = true;
    messages.push_back(std::move(*msg));
    return true;
  };
  if (batch) {
    for (auto& m : body)
      if (!take(m)) co_return co_await refuseRpc(conn, jsonrpc::kInvalidRequest, "Invalid Request");
  } else if (!take(body)) {
    co_return co_await refuseRpc(conn, jsonrpc::kInvalidRequest, "Invalid Request");
  }

  if (initialize) {
    if (batch)
      co_return co_await refuseRpc(conn, jsonrpc::kInvalidRequest,
                                   "Invalid Request: initialize must not be sent in a batch");
    if (!stateless_ && req.find("Mcp-Session-Id") != req.end()) {
      http::status status{};
      std::string text;
      if (!lookup(conn, status, text)) co_return co_await refuse(conn, status, text);
      co_return co_await refuseRpc(conn, jsonrpc::kInvalidRequest,
                                   "Invalid Request: session already initialized");
    }
    std::string negotiated;
    Reply reply = server_.initialize(messages[0].params, negotiated);
    auto stream = std::make_shared<Stream>(conn.stream.get_executor());
    stream->ready.push_back(eventText(jsonrpc::responseText(messages[0].id, reply)));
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
    stream->ready.push_back(eventText(jsonrpc::responseText(id, reply)));
  };
  auto run = [&server = server_, &session](const Message& m, const std::stop_token& stop) {
    try {
      const CallContext ctx{stop, session->state.id};
      return server.handle(session->state, m.method, m.params, ctx);
    } catch (const std::exception& e) {
      return Reply(std::unexpected(
          RpcError{jsonrpc::kInternalError, std::string("internal error: ") + e.what(), {}}));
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
  if (maxPerSession_ != 0 && !stateless_) {
    std::size_t mine = 0;
    {
      std::lock_guard lock(session->mu);
      mine = session->inflight.size();
    }
    if (mine >= maxPerSession_) {
      answerNow(msg.id, std::unexpected(RpcError{jsonrpc::kServerError,
                                                 "server busy: " + std::to_string(maxPerSession_) +
                                                     " calls of this session in flight",
                                                 {}}));
      return;
    }
  }
  const std::size_t running = calls_.fetch_add(1) + 1;
  if (maxCalls_ != 0 && running > maxCalls_) {
    calls_.fetch_sub(1);
    answerNow(msg.id, std::unexpected(
                          RpcError{jsonrpc::kServerError,
                                   "server busy: " + std::to_string(maxCalls_) + " calls in flight",
                                   {}}));
    return;
  }

  auto f = std::make_shared<InFlight>();
  f->id = msg.id;
  f->stream = stream;
  ++stream->pending;
  stream->requests.push_back(f);
  const std::string key = jsonrpc::idKey(msg.id);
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
  {
    std::lock_guard lock(openMu_);
    running_.insert(f);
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
    {
      std::lock_guard lock(openMu_);
      running_.erase(f);
    }
    calls_.fetch_sub(1);
  });
}

void StreamableHandler::cancelRequest(Session& session, const json& requestID) {
  if (!jsonrpc::validID(requestID)) return;
  std::shared_ptr<InFlight> f;
  {
    std::lock_guard lock(session.mu);
    auto it = session.inflight.find(jsonrpc::idKey(requestID));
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
  if (stream) {
    std::lock_guard lock(openMu_);
    getStreams_.insert(stream);
    // A stopping server opens no stream it would have to end at once.
    if (stopping_) stream->ended = true;
  }
  if (!stream)
    co_return co_await conn.respond(http::status::conflict, kTextPlain,
                                    "Conflict: a GET stream is already open for this session\n");
  // The stream carries nothing but keep-alives (this server sends nothing unasked), so it
  // does not keep its session in use: a client that holds streams and makes no request
  // idles out like any other, and its sessions make room for new ones.
  const std::shared_ptr<Session> owner = session.letGo();
  const bool keep = co_await writeStream(conn, stream, "", true);
  {
    std::lock_guard lock(openMu_);
    getStreams_.erase(stream);
  }
  std::lock_guard lock(owner->mu);
  if (owner->getStream == stream) owner->getStream = nullptr;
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
  const bool keepAlive = conn.keepAlive();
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
      // Bounded by progress: a client that stops reading its stream is dropped.
      ec = co_await conn.write(buffers);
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
}  // namespace mcpserver::streamable

namespace mcpserver {

std::shared_ptr<httpserver::Handler> NewStreamableHTTPHandler(Server& server,
                                                              StreamableOptions options) {
  return std::make_shared<streamable::StreamableHandler>(server, std::move(options));
}

void EndIdleSessions(httpserver::Handler& handler) {
  if (auto* h = dynamic_cast<streamable::StreamableHandler*>(&handler)) h->sweep();
}

}  // namespace mcpserver
