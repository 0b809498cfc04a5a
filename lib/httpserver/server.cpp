#include "lib/httpserver/server.hpp"

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/httpserver/conn.hpp"

namespace httpserver {

using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kDiscardLimit = 256 * 1024;  // unread body we drain to keep a connection

// Text of a system error the way Go's net package writes it: lower case.
std::string errnoText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

class StaticHandler final : public StreamHandler {
 public:
  explicit StaticHandler(StaticResponse r) : resp_(std::move(r)) {}

  net::awaitable<bool> serve(Conn& conn) override {
    bool tooLarge = false;
    bool keep = co_await conn.readBody(kDiscardLimit, tooLarge);
    http::response<http::empty_body> head{static_cast<http::status>(resp_.status),
                                          conn.req().version()};
    for (const auto& [name, value] : resp_.headers) head.set(name, value);
    head.content_length(resp_.body.size());
    head.keep_alive(keep && conn.req().keep_alive());
    beast::error_code ec;
    http::response_serializer<http::empty_body> sr{head};
    co_await http::async_write_header(conn.stream, sr, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return false;
    if (conn.req().method() != http::verb::head) {
      co_await net::async_write(conn.stream, net::buffer(resp_.body),
                                net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return false;
    }
    co_return head.keep_alive();
  }

 private:
  StaticResponse resp_;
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

}  // namespace

net::awaitable<bool> Conn::readBody(std::size_t limit, bool& tooLarge) {
  tooLarge = false;
  if (parser.is_done()) co_return true;
  if (auto len = parser.content_length(); len && *len > limit) {
    tooLarge = true;
    co_return false;
  }
  beast::error_code ec;
  const auto& h = parser.get();
  if (auto it = h.find(http::field::expect);
      it != h.end() && beast::iequals(it->value(), "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, h.version()};
    co_await http::async_write(stream, cont, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return false;
  }
  parser.body_limit(limit);
  co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec == http::error::body_limit) tooLarge = true;
  co_return !ec;
}

net::awaitable<bool> Conn::respond(
    http::status status, std::string_view contentType, std::string body, bool keepAlive,
    const std::vector<std::pair<std::string_view, std::string_view>>& extra) {
  http::response<http::string_body> res{status, req().version()};
  if (!contentType.empty())
    res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  for (const auto& [name, value] : extra)
    res.set(beast::string_view(name.data(), name.size()),
            beast::string_view(value.data(), value.size()));
  res.body() = std::move(body);
  res.keep_alive(keepAlive && req().keep_alive());
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  co_return !ec && res.keep_alive();
}

struct Server::Impl {
  Options opts;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // After ioc, so handlers (and the timers and sockets they may keep) go first.
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> routes;
  std::string failure;  // why accepting ended, set once by the accept loop
  std::mutex mu;

  explicit Impl(Options o) : opts(std::move(o)), ioc(static_cast<int>(opts.threads)) {}

  void diag(std::string_view text) const {
    if (opts.diagnostic) opts.diagnostic(text);
  }

  net::awaitable<void> acceptLoop();
  net::awaitable<void> serveConnection(tcp::socket sock);
};

net::awaitable<void> Server::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    beast::error_code ec;
    tcp::socket sock{net::make_strand(ioc)};
    co_await acceptor.async_accept(sock, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      const int code = ec.value();
      // Running out of descriptors or buffers passes; the listener itself is still good.
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM ||
          code == ECONNABORTED || code == EINTR) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        diag("http: Accept error: accept tcp: " + errnoText(ec) + "; retrying in " +
             std::to_string(backoff.count()) + "ms");
        net::steady_timer t{ioc, backoff};
        co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      {
        std::lock_guard lock(mu);
        failure = "accept tcp: " + errnoText(ec);
      }
      ioc.stop();
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    // Answers go out as a header write and a body write (or one write per event): without
    // this, Nagle's algorithm holds the second one back until the client's delayed ACK.
    sock.set_option(tcp::no_delay(true), ec);
    auto exec = sock.get_executor();
    net::co_spawn(exec, serveConnection(std::move(sock)), net::detached);
  }
}

net::awaitable<void> Server::Impl::serveConnection(tcp::socket sock) {
  beast::error_code ec;
  const auto local = sock.local_endpoint(ec);
  const auto remote = sock.remote_endpoint(ec);
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // An idle keep-alive connection is not timed: the header clock starts with the next
    // request's first bytes.
    if (!first && buffer.size() == 0) {
      co_await stream.socket().async_wait(tcp::socket::wait_read,
                                          net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
    // Each route sets its own limit when it reads the body. (Boost 1.74 compares a length
    // against an unset limit as exceeding it, so "no limit" must be the largest value.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(opts.headerTimeout);
    co_await http::async_read_header(stream, buffer, parser,
                                     net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      stream.expires_never();
      if (ec == http::error::header_limit) {
        std::string_view msg = "431 Request Header Fields Too Large";
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = msg;
        res.prepare_payload();
        co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = "400 Bad Request";
        res.prepare_payload();
        co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      }
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    stream.expires_never();

    const auto rawTarget = parser.get().target();
    std::string_view target(rawTarget.data(), rawTarget.size());
    std::string_view path = target.substr(0, target.find('?'));
    Conn conn{stream, buffer, parser, local};
    bool keep = false;
    auto it = routes.find(path);
    try {
      if (it == routes.end()) {
        bool tooLarge = false;
        keep = co_await conn.readBody(kDiscardLimit, tooLarge);
        std::vector<std::pair<std::string_view, std::string_view>> extra;
        extra.emplace_back("X-Content-Type-Options", "nosniff");
        keep = co_await conn.respond(http::status::not_found, "text/plain; charset=utf-8",
                                     "404 page not found\n", keep, extra);
      } else if (auto* h = dynamic_cast<StreamHandler*>(it->second.get())) {
        keep = co_await h->serve(conn);
      }
    } catch (const std::exception& e) {
      diag(std::string("http: panic serving ") + remote.address().to_string() + ":" +
           std::to_string(remote.port()) + ": " + e.what());
      keep = false;
    }
    if (!keep) {
      co_await lingerClose(stream);
      co_return;
    }
  }
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

void Server::route(std::string path, std::shared_ptr<Handler> handler) {
  impl_->routes[std::move(path)] = std::move(handler);
}

void Server::routeStatic(std::string path, StaticResponse response) {
  impl_->routes[std::move(path)] = std::make_shared<StaticHandler>(std::move(response));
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
    tcp::resolver resolver{impl_->ioc};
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
  auto& acc = impl_->acceptor;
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
  return impl_->acceptor.local_endpoint(ec).port();
}

base::Result<void> Server::serve() {
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), net::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < impl_->opts.threads; ++i)
    threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  return base::fail(impl_->failure.empty() ? std::string("http: Server closed") : impl_->failure);
}

void Server::stop() { impl_->ioc.stop(); }

base::Result<void> Server::run() {
  if (auto ok = listen(); !ok) return ok;
  return serve();
}

}  // namespace httpserver
