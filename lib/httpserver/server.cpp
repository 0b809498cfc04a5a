#include "lib/httpserver/server.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/errno_text.hpp"
#include "lib/httpserver/conn.hpp"

namespace httpserver {

using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kDiscardLimit = 256 * 1024;  // unread body we drain to keep a connection
constexpr std::size_t kMinRead = 512;
constexpr std::size_t kMaxRead = 64 * 1024;

// Text of a socket error the way Go's net package writes it: lower case.
std::string errnoText(const boost::system::error_code& ec) {
  return base::lowerFirst(ec.message());
}

// Writes a message (or only its head) so that each piece must go out within idle (0: no
// bound); the stream's expiry closes the socket of a peer that stopped reading.
template <class Serializer>
net::awaitable<beast::error_code> writeBounded(beast::tcp_stream& stream, Serializer& sr,
                                               std::chrono::nanoseconds idle,
                                               bool headOnly = false) {
  beast::error_code ec;
  while (!(headOnly ? sr.is_header_done() : sr.is_done())) {
    if (idle.count() > 0) stream.expires_after(idle);
    if (headOnly)
      co_await http::async_write_header(stream, sr, net::redirect_error(net::use_awaitable, ec));
    else
      co_await http::async_write_some(stream, sr, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
  }
  if (idle.count() > 0) stream.expires_never();
  co_return ec;
}

net::awaitable<beast::error_code> writeBounded(beast::tcp_stream& stream,
                                               const std::vector<net::const_buffer>& buffers,
                                               std::chrono::nanoseconds idle) {
  beast::error_code ec;
  beast::buffers_suffix<std::vector<net::const_buffer>> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    if (idle.count() > 0) stream.expires_after(idle);
    const std::size_t n =
        co_await stream.async_write_some(rest, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    rest.consume(n);
  }
  if (idle.count() > 0) stream.expires_never();
  co_return ec;
}

class StaticHandler final : public StreamHandler {
 public:
  explicit StaticHandler(StaticResponse r) : resp_(std::move(r)) {}
  explicit StaticHandler(std::function<StaticResponse()> make) : make_(std::move(make)) {}

  net::awaitable<bool> serve(Conn& conn) override {
    if (make_) {
      StaticResponse made = make_();
      co_return co_await write(conn, made);
    }
    co_return co_await write(conn, resp_);
  }

 private:
  static net::awaitable<bool> write(Conn& conn, const StaticResponse& resp) {
    bool tooLarge = false;
    bool keep = co_await conn.readBody(kDiscardLimit, tooLarge);
    if (conn.closing) co_return false;
    http::response<http::empty_body> head{static_cast<http::status>(resp.status),
                                          conn.req().version()};
    for (const auto& [name, value] : resp.headers) head.set(name, value);
    head.content_length(resp.body.size());
    head.keep_alive(keep && conn.keepAlive());
    beast::error_code ec;
    http::response_serializer<http::empty_body> sr{head};
    conn.answered = true;
    conn.answerStatus = resp.status;
    ec = co_await writeBounded(conn.stream, sr, conn.writeIdle, true);
    if (ec) co_return false;
    if (conn.req().method() != http::verb::head) {
      const std::vector<net::const_buffer> body{net::buffer(resp.body)};
      ec = co_await conn.write(body);
      if (ec) co_return false;
    }
    co_return head.keep_alive();
  }

  StaticResponse resp_;
  std::function<StaticResponse()> make_;
};

struct ListenAddr {
  std::string host;
  std::string port;
};

base::Result<ListenAddr> splitHostPort(std::string_view addr) {
  if (addr.empty()) return ListenAddr{"", "80"};
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return base::fail("listen tcp: address " + std::string(addr) + ": missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return ListenAddr{std::string(host), std::string(addr.substr(colon + 1))};
}

// Closes a connection whose request may not have been read whole, such as a body refused
// as too large: closing with unread input would make the kernel reset the connection and
// the client could lose the answer it was sent. So stop sending, then read and drop what
// the client still sends, for a short while.
net::awaitable<void> lingerClose(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(std::chrono::seconds(2));
  static thread_local char sink[16384];
  std::size_t drained = 0;
  while (drained < (16u << 20)) {
    const std::size_t n = co_await stream.async_read_some(
        net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  stream.socket().close(ec);
}

// Answers a request that cannot be served, then closes the connection.
net::awaitable<void> refuseAndClose(beast::tcp_stream& stream, http::status status,
                                    std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = text;
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  const beast::error_code ec = co_await writeBounded(stream, sr, std::chrono::seconds(10));
  if (!ec) co_await lingerClose(stream);
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (d.count() <= 0 || d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// Reads from the stream and feeds the parser until it holds the headers (headerOnly) or the
// whole request. The parser is driven here rather than by http::async_read because Beast
// keeps a field's offsets in 16 bits and throws std::length_error for a longer name or value
// from inside its parser; thrown within an Asio operation, that would end the process. Here
// it is the header_limit error. Only a header, a chunk line or a trailer waits in the buffer
// unparsed, and never more than pendingLimit bytes of it. When *cutOff turns true the read
// ends with a timeout.
net::awaitable<beast::error_code> readMessage(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              http::request_parser<http::string_body>& parser,
                                              bool headerOnly, std::size_t pendingLimit,
                                              const bool* cutOff = nullptr,
                                              bool* waiting = nullptr) {
  auto done = [&] { return headerOnly ? parser.is_header_done() : parser.is_done(); };
  beast::error_code ec;
  for (;;) {
    while (buffer.size() > 0 && !done()) {
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return http::error::header_limit;
      }
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (done()) co_return beast::error_code{};
    if (buffer.size() > pendingLimit) co_return http::error::header_limit;
    if (cutOff && *cutOff) co_return beast::error::timeout;
    const std::size_t room = std::clamp(buffer.capacity() - buffer.size(), kMinRead, kMaxRead);
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(room), net::redirect_error(net::use_awaitable, ec));
    buffer.commit(n);
    if (waiting && n > 0) *waiting = false;
    if (ec == net::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      if (!ec && !done()) ec = http::error::partial_message;
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether host[:port] is fit to stand for a Host header: a name or IPv4 address of URI
// characters, or an IPv6 literal in brackets, then digits for the port.
bool validAuthority(std::string_view a) {
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : a.substr(1, close - 1))
      if (!isDigit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f') && c != ':' && c != '.')
        return false;
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest;
  } else {
    const auto colon = a.find(':');
    const std::string_view name = a.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name)
      if (!isAlpha(c) && !isDigit(c) &&
          std::string_view("-._~%!$&'()*+,;=").find(c) == std::string_view::npos)
        return false;
    if (colon != std::string_view::npos) port = a.substr(colon);
  }
  if (!port.empty()) port.remove_prefix(1);  // the colon; an empty port is allowed
  return std::all_of(port.begin(), port.end(), isDigit);
}

// A request target in absolute form ("http://host:port/path?query"), as proxies and some
// clients send it, split into the authority, which stands for the Host header, and the
// origin-form target that routing knows ("/path?query").
struct AbsoluteTarget {
  std::string authority;
  std::string origin;
};

// nullopt when the target is not an absolute URI (origin-form, "*"): routing takes it as it is.
// An absolute URI that cannot be served here is an error with the answer's text.
std::optional<base::Result<AbsoluteTarget>> absoluteTarget(std::string_view target) {
  if (target.empty() || !isAlpha(target.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < target.size() && (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.'))
    ++i;
  if (i == target.size() || target[i] != ':') return std::nullopt;
  const beast::string_view scheme(target.data(), i);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https"))
    return base::fail("400 Bad Request: unsupported scheme in request target");
  std::string_view rest = target.substr(i + 1);
  if (!rest.starts_with("//")) return base::fail("400 Bad Request: malformed request target");
  rest.remove_prefix(2);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  // User info ("http://name@host/") would let a target show one host and name another.
  if (!validAuthority(authority)) return base::fail("400 Bad Request: malformed request target");
  rest.remove_prefix(end);
  AbsoluteTarget out{std::string(authority), rest.starts_with('/') ? "" : "/"};
  out.origin += rest;
  return out;
}

// Runs one event loop until it is stopped. An exception that escapes a handler is logged and
// the loop goes on: the other connections on this thread are not its to lose.
void runLoop(net::io_context& ioc, const DiagnosticFn& diag) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      if (diag) diag(std::string("http: exception in I/O loop: ") + e.what());
    } catch (...) {
      if (diag) diag("http: exception in I/O loop: unknown exception");
    }
  }
}

// Tells a body read, through the cut-off flag readMessage looks at, that its time is up.
struct BodyWatch {
  bool active = true;
  bool fired = false;
};

}  // namespace

net::awaitable<bool> Conn::readBody(std::size_t limit, bool& tooLarge) {
  tooLarge = false;
  if (closing) co_return false;
  if (parser.is_done()) co_return true;
  if (auto len = parser.content_length(); len && *len > limit) {
    tooLarge = true;
    co_return false;
  }
  // A timer of our own rather than the stream's expiry, which would close the socket and
  // leave no way to answer 408. It only cancels the read; the answer is written below.
  auto watch = std::make_shared<BodyWatch>();
  net::steady_timer timer{stream.get_executor()};
  if (bodyDeadline != Clock::time_point::max()) {
    timer.expires_at(bodyDeadline);
    timer.async_wait([watch, &sock = stream.socket()](const beast::error_code& e) {
      if (e || !watch->active) return;
      watch->fired = true;
      beast::error_code ignored;
      sock.cancel(ignored);
    });
  }
  beast::error_code ec;
  const auto& h = parser.get();
  if (auto it = h.find(http::field::expect);
      it != h.end() && beast::iequals(it->value(), "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, h.version()};
    http::response_serializer<http::empty_body> sr{cont};
    ec = co_await writeBounded(stream, sr, writeIdle);
  }
  if (!ec) {
    parser.body_limit(limit);
    parser.eager(true);
    ec = co_await readMessage(stream, buffer, parser, false, lineLimit, &watch->fired);
  }
  watch->active = false;
  timer.cancel();
  if (watch->fired && (ec || !parser.is_done())) {
    co_await failBody(http::status::request_timeout, "408 Request Timeout");
    co_return false;
  }
  // A chunk line or trailer too long to hold is refused as an over-long header is.
  if (ec == http::error::header_limit) {
    co_await failBody(http::status::request_header_fields_too_large,
                      "431 Request Header Fields Too Large");
    co_return false;
  }
  if (ec == http::error::body_limit) tooLarge = true;
  co_return !ec;
}

net::awaitable<void> Conn::failBody(http::status status, std::string_view text) {
  closing = true;
  if (answered) co_return;
  answered = true;
  answerStatus = static_cast<unsigned>(status);
  http::response<http::string_body> res{status, req().version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = text;
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  co_await writeBounded(stream, sr, writeIdle);
}

net::awaitable<bool> Conn::respond(
    http::status status, std::string_view contentType, std::string body, bool keepAlive,
    const std::vector<std::pair<std::string_view, std::string_view>>& extra) {
  if (closing) co_return false;
  answered = true;
  answerStatus = static_cast<unsigned>(status);
  http::response<http::string_body> res{status, req().version()};
  if (!contentType.empty())
    res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  for (const auto& [name, value] : extra)
    res.set(beast::string_view(name.data(), name.size()),
            beast::string_view(value.data(), value.size()));
  res.body() = std::move(body);
  res.keep_alive(keepAlive && this->keepAlive());
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  const beast::error_code ec = co_await writeBounded(stream, sr, writeIdle);
  co_return !ec && res.keep_alive();
}

net::awaitable<beast::error_code> Conn::write(const std::vector<net::const_buffer>& buffers) {
  co_return co_await writeBounded(stream, buffers, writeIdle);
}

struct Server::Impl {
  Options opts;
  // One event loop per I/O thread; the first also runs the accept loop.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  struct Route {
    std::shared_ptr<Handler> handler;
    Guard guard;
    std::size_t tag = 0;  // the observer's number for the route
  };
  std::map<std::string, Route, std::less<>> routes;
  std::size_t unroutedTag = 0;
  std::string failure;  // why accepting ended, set once by the accept loop
  std::mutex mu;

  // A connection as a graceful stop sees it. Its members are touched on its own thread only;
  // the stop reaches it by posting there.
  struct Live {
    beast::tcp_stream* stream = nullptr;  // null once the connection has ended
    bool waiting = false;                 // between requests, with no byte of the next one
  };
  std::atomic<bool> stoppingFlag{false};
  std::atomic<std::size_t> connections{0};
  bool stopped = false;  // serve() returns success: set once under mu
  std::list<std::pair<net::any_io_executor, std::shared_ptr<Live>>> live;  // under mu

  explicit Impl(Options o)
      : opts(std::move(o)), loops(makeLoops(opts.threads)), acceptor(std::in_place, *loops[0]) {
    for (auto& l : loops) work.push_back(net::make_work_guard(*l));
    if (opts.observer) unroutedTag = opts.observer->routeAdded("");
  }

  void addRoute(std::string path, std::shared_ptr<Handler> handler, Guard guard) {
    const std::size_t tag = opts.observer ? opts.observer->routeAdded(path) : 0;
    routes[std::move(path)] = Route{std::move(handler), std::move(guard), tag};
  }

  void observe(std::size_t tag, unsigned status) const {
    if (opts.observer && status != 0) opts.observer->answered(tag, status);
  }

  // Handlers go first, as they may keep timers and sockets of the loops. Then the loops in
  // order: the first one's accept holds a socket that belongs to the next.
  ~Impl() {
    routes.clear();
    acceptor.reset();
    work.clear();
    for (auto& l : loops) l.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static std::vector<std::unique_ptr<net::io_context>> makeLoops(unsigned n) {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (unsigned i = 0; i < std::max(n, 1u); ++i)
      v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }

  void diag(std::string_view text) const {
    if (opts.diagnostic) opts.diagnostic(text);
  }

  void stopAll() {
    for (auto& l : loops) l->stop();
  }

  void beginStop(std::chrono::nanoseconds grace);
  void connectionEnded() {
    if (connections.fetch_sub(1) == 1 && stoppingFlag.load()) finishStop();
  }
  void finishStop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    stopAll();
  }

  void acceptFailed(std::string text) {
    {
      std::lock_guard lock(mu);
      if (failure.empty()) failure = std::move(text);
    }
    stopAll();
  }

  net::awaitable<void> acceptLoop();
  net::awaitable<void> serveConnection(tcp::socket sock);
  net::awaitable<void> serveRequests(beast::tcp_stream& stream, const tcp::endpoint& local,
                                     const std::string& peer, Live& me);
};

net::awaitable<void> Server::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  std::size_t next = 0;
  for (;;) {
    beast::error_code ec;
    net::io_context& loop = *loops[next];
    tcp::socket sock{loop};
    co_await acceptor->async_accept(sock, net::redirect_error(net::use_awaitable, ec));
    if (stoppingFlag.load()) {
      if (!ec) {
        sock.set_option(tcp::no_delay(true), ec);
        net::co_spawn(loop, serveConnection(std::move(sock)), net::detached);
      }
      co_return;
    }
    if (ec) {
      const int code = ec.value();
      // Running out of descriptors or buffers passes; the listener itself is still good.
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM ||
          code == ECONNABORTED || code == EINTR) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        diag("http: Accept error: accept tcp: " + errnoText(ec) + "; retrying in " +
             std::to_string(backoff.count()) + "ms");
        net::steady_timer t{*loops[0], backoff};
        co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      acceptFailed("accept tcp: " + errnoText(ec));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    next = (next + 1) % loops.size();
    // Answers go out as a header write and a body write (or one write per event): without
    // this, Nagle's algorithm holds the second one back until the client's delayed ACK.
    sock.set_option(tcp::no_delay(true), ec);
    net::co_spawn(loop, serveConnection(std::move(sock)), net::detached);
  }
}

net::awaitable<void> Server::Impl::serveConnection(tcp::socket sock) {
  beast::error_code ec;
  const auto local = sock.local_endpoint(ec);
  const auto remote = sock.remote_endpoint(ec);
  const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
  beast::tcp_stream stream(std::move(sock));
  connections.fetch_add(1);
  auto me = std::make_shared<Live>();
  me->stream = &stream;
  std::list<std::pair<net::any_io_executor, std::shared_ptr<Live>>>::iterator entry;
  {
    std::lock_guard lock(mu);
    entry = live.emplace(live.end(), stream.get_executor(), me);
  }
  // Handlers' exceptions are caught around each request; this catches the rest, so that
  // nothing leaves the connection's coroutine. The stream's destructor closes the socket.
  try {
    co_await serveRequests(stream, local, peer, *me);
  } catch (const std::exception& e) {
    diag("http: panic serving " + peer + ": " + e.what());
  } catch (...) {
    diag("http: panic serving " + peer + ": unknown exception");
  }
  me->stream = nullptr;
  {
    std::lock_guard lock(mu);
    live.erase(entry);
  }
  stream.close();
  connectionEnded();
}

net::awaitable<void> Server::Impl::serveRequests(beast::tcp_stream& stream,
                                                 const tcp::endpoint& local,
                                                 const std::string& peer, Live& me) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // A stopping server takes no new request on a connection that has nothing under way.
    if (stoppingFlag.load() && !first && buffer.size() == 0) co_return;
    // Between requests the connection is idle, and is closed when that lasts (the stream's
    // expiry closes the socket). The header clock starts with the next request's first bytes.
    if (!first && buffer.size() == 0) {
      if (opts.idleTimeout.count() > 0)
        stream.expires_after(opts.idleTimeout);
      else
        stream.expires_never();
      const std::size_t room = std::clamp(buffer.capacity() - buffer.size(), kMinRead, kMaxRead);
      me.waiting = true;
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(room), net::redirect_error(net::use_awaitable, ec));
      me.waiting = false;
      if (ec) co_return;
      buffer.commit(n);
    }
    // A new connection waits for its first request the same way, though under the header
    // clock.
    me.waiting = first && buffer.size() == 0;
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
    // Each route sets its own limit when it reads the body. (Boost 1.74 compares a length
    // against an unset limit as exceeding it, so "no limit" must be the largest value.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    stream.expires_after(opts.headerTimeout);
    ec = co_await readMessage(stream, buffer, parser, true, opts.headerLimit, nullptr, &me.waiting);
    me.waiting = false;
    stream.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        observe(unroutedTag, 431);
        co_await refuseAndClose(stream, http::status::request_header_fields_too_large,
                                "431 Request Header Fields Too Large");
      } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        observe(unroutedTag, 400);
        co_await refuseAndClose(stream, http::status::bad_request, "400 Bad Request");
      } else {
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      }
      co_return;
    }
    // Two Host fields may name two different hosts, and checks that read one of them (such
    // as the DNS-rebinding guard) would pass what the other names.
    // HTTP/1.1 requires exactly one (HTTP/1.0 clients may leave it out).
    if (const std::size_t hosts = parser.get().count(http::field::host);
        hosts > 1 || (hosts == 0 && parser.get().version() >= 11)) {
      observe(unroutedTag, 400);
      co_await refuseAndClose(stream, http::status::bad_request,
                              hosts > 1 ? "400 Bad Request: too many Host headers"
                                        : "400 Bad Request: missing required Host header");
      co_return;
    }
    // Likewise a guard would judge one of two credentials and a handler read one of two types.
    for (const http::field once : {http::field::authorization, http::field::content_type}) {
      if (parser.get().count(once) > 1) {
        observe(unroutedTag, 400);
        const auto name = http::to_string(once);
        co_await refuseAndClose(
            stream, http::status::bad_request,
            "400 Bad Request: too many " + std::string(name.data(), name.size()) + " headers");
        co_return;
      }
    }
    // A target in absolute form names the host itself, in place of the Host header: take it
    // as the Host before anything reads it, so that routes and guards (the loopback Host
    // check among them) see one request, however the client wrote its target.
    {
      const auto raw = parser.get().target();
      if (auto abs = absoluteTarget(std::string_view(raw.data(), raw.size()))) {
        if (!*abs) {
          observe(unroutedTag, 400);
          co_await refuseAndClose(stream, http::status::bad_request, abs->error().text);
          co_return;
        }
        parser.get().target((*abs)->origin);
        parser.get().set(http::field::host, (*abs)->authority);
      }
    }

    const auto rawTarget = parser.get().target();
    std::string_view target(rawTarget.data(), rawTarget.size());
    std::string_view path = target.substr(0, target.find('?'));
    Conn conn{stream, buffer, parser, local};
    conn.bodyDeadline = deadlineAfter(opts.bodyTimeout);
    conn.lineLimit = opts.headerLimit;
    conn.writeIdle = opts.idleTimeout;
    conn.serverStopping = &stoppingFlag;
    bool keep = false;
    auto it = routes.find(path);
    std::size_t tag = unroutedTag;
    try {
      std::optional<StaticResponse> refusal;
      if (it != routes.end()) {
        tag = it->second.tag;
        if (it->second.guard) refusal = it->second.guard(BeastHead(parser.get()));
      }
      if (it == routes.end() || refusal) {
        // A refused request's body is not read at all (its connection is closed instead,
        // unless the body came whole with the headers); an unknown path's small body is.
        bool tooLarge = false;
        keep = refusal ? parser.is_done() : co_await conn.readBody(kDiscardLimit, tooLarge);
        if (!refusal)
          refusal = StaticResponse{404,
                                   {{"Content-Type", "text/plain; charset=utf-8"},
                                    {"X-Content-Type-Options", "nosniff"}},
                                   "404 page not found\n"};
        std::vector<std::pair<std::string_view, std::string_view>> extra;
        std::string_view type;
        for (const auto& [name, value] : refusal->headers) {
          if (beast::iequals(name, "Content-Type"))
            type = value;
          else
            extra.emplace_back(name, value);
        }
        keep = co_await conn.respond(static_cast<http::status>(refusal->status), type,
                                     std::move(refusal->body), keep, extra);
      } else if (auto* h = dynamic_cast<StreamHandler*>(it->second.handler.get())) {
        keep = co_await h->serve(conn);
      }
    } catch (const std::exception& e) {
      diag("http: panic serving " + peer + ": " + e.what());
      keep = false;
    }
    observe(tag, conn.answerStatus);
    // A request whose body was left unread cannot be told from the next one.
    if (!keep || conn.closing || !parser.is_done() || stoppingFlag.load()) {
      co_await lingerClose(stream);
      co_return;
    }
  }
}

void Server::Impl::beginStop(std::chrono::nanoseconds grace) {
  if (stoppingFlag.exchange(true)) return;
  for (auto& [path, route] : routes) route.handler->stopping();
  // The listener goes on loop 0, where the accept loop runs. Connections the kernel already
  // took (in the listen queue) are served rather than reset: a client may have sent its
  // request on one.
  net::post(*loops[0], [this] {
    beast::error_code ec;
    acceptor->non_blocking(true, ec);
    for (std::size_t next = 0; !ec;) {
      tcp::socket sock{*loops[next]};
      acceptor->accept(sock, ec);
      if (ec) break;
      sock.set_option(tcp::no_delay(true), ec);
      net::co_spawn(*loops[next], serveConnection(std::move(sock)), net::detached);
      next = (next + 1) % loops.size();
    }
    acceptor->close(ec);
  });
  {
    std::lock_guard lock(mu);
    for (auto& [ex, conn] : live) {
      net::post(ex, [conn] {
        if (conn->stream != nullptr && conn->waiting) conn->stream->socket().cancel();
      });
    }
  }
  // A connection counts until its coroutine ends; none left means the stop is done.
  net::post(*loops[0], [this] {
    if (connections.load() == 0) finishStop();
  });
  auto timer = std::make_shared<net::steady_timer>(*loops[0]);
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace));
  timer->async_wait([this, timer](const beast::error_code& ec) {
    if (ec) return;
    for (auto& [path, route] : routes) route.handler->stopNow();
    // A moment to write the answers that say so, then the end.
    timer->expires_after(std::chrono::seconds(2));
    timer->async_wait([this, timer](const beast::error_code& e) {
      if (!e) finishStop();
    });
  });
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

void Server::route(std::string path, std::shared_ptr<Handler> handler, Guard guard) {
  impl_->addRoute(std::move(path), std::move(handler), std::move(guard));
}

void Server::routeStatic(std::string path, StaticResponse response, Guard guard) {
  impl_->addRoute(std::move(path), std::make_shared<StaticHandler>(std::move(response)),
                  std::move(guard));
}

void Server::routeFunc(std::string path, std::function<StaticResponse()> make, Guard guard) {
  impl_->addRoute(std::move(path), std::make_shared<StaticHandler>(std::move(make)),
                  std::move(guard));
}

base::Result<void> Server::listen() {
  const std::string& addr = impl_->opts.addr;
  auto hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  const std::string shown = addr.empty() ? ":80" : addr;
  beast::error_code ec;
  tcp::endpoint ep;
  char* end = nullptr;
  const unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
  if (hp->port.empty() || *end != '\0' || port > 65535)
    return base::fail("listen tcp: lookup tcp/" + hp->port + ": unknown port");
  if (hp->host.empty()) {
    ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver{*impl_->loops[0]};
    auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      return base::fail("listen tcp: lookup " + hp->host + ": no such host");
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  auto& acc = *impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && hp->host.empty()) {  // no IPv6 on this machine: every IPv4 interface instead
    ep = tcp::endpoint(net::ip::address_v4::any(), ep.port());
    acc.open(ep.protocol(), ec);
  }
  if (ec) return base::fail("listen tcp " + shown + ": socket: " + errnoText(ec));
  if (ep.address().is_v6()) acc.set_option(net::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return base::fail("listen tcp " + shown + ": bind: " + errnoText(ec));
  }
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("listen tcp " + shown + ": listen: " + errnoText(ec));
  return base::Ok();
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

base::Result<void> Server::serve() {
  Impl& im = *impl_;
  net::co_spawn(*im.loops[0], im.acceptLoop(), [&im](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      im.acceptFailed(std::string("accept tcp: ") + x.what());
    } catch (...) {
      im.acceptFailed("accept tcp: unknown exception");
    }
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < im.loops.size(); ++i)
    threads.emplace_back([&im, i] { runLoop(*im.loops[i], im.opts.diagnostic); });
  runLoop(*im.loops[0], im.opts.diagnostic);
  im.stopAll();  // in case the first loop was stopped on its own
  for (auto& t : threads) t.join();
  std::lock_guard lock(im.mu);
  if (im.stopped && im.failure.empty()) return base::Ok();
  return base::fail(im.failure.empty() ? std::string("http: Server closed") : im.failure);
}

void Server::stop() { impl_->stopAll(); }

void Server::shutdown(std::chrono::nanoseconds grace) { impl_->beginStop(grace); }

bool Server::stopping() const { return impl_->stoppingFlag.load(); }

base::Result<void> Server::run() {
  if (auto ok = listen(); !ok) return ok;
  return serve();
}

}  // namespace httpserver
