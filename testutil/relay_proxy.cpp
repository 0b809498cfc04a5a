/*
 * Runs a forward HTTP proxy on its own thread and io_context. acceptLoop counts each accepted
 * client under mu and starts serve for it. serve parses whole requests, opens or reuses one
 * upstream socket per named origin, and starts a pump coroutine that copies that origin's bytes
 * back to the client. Each upstream has a shared replaced flag, which lets serve drop it for a new
 * origin without pump closing the client. The destructor stops the context and joins the thread.
 */
#include "testutil/relay_proxy.hpp"

#include <array>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "testutil/fake_http.hpp"

namespace testutil {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Copies an origin's answers to the client until the origin ends or fails; then closes the
// client too (a close-delimited answer ends so), unless the origin was let go on purpose.
net::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                          std::shared_ptr<bool> replaced) {
  std::array<char, 16384> buf;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await from->async_read_some(
        net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    co_await net::async_write(*to, net::buffer(buf.data(), n),
                              net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
  }
  error_code ignored;
  from->close(ignored);
  // serve sets replaced before closing an upstream it swaps out, so the read error that close
  // causes here leaves the client connection open.
  if (!*replaced) to->close(ignored);
}

// The Content-Length of a request head, 0 when it has none.
std::size_t contentLength(std::string_view head) {
  // Lowercasing lets the header name match in any letter case.
  std::string lower(head);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // The leading CRLF makes the match start a header line, never the request line.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text; stoul skips the space and stops at the CR, so
  // "Content-Length: 5\r\n" gives 5.
  return static_cast<std::size_t>(std::stoul(lower.substr(at + 17)));
}

// "host:port" of an absolute-form request line, or empty.
std::pair<std::string, std::string> origin(std::string_view head) {
  const auto sp = head.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view target = head.substr(sp + 1);
  if (!target.starts_with("http://")) return {};
  target.remove_prefix(7);
  target = target.substr(0, target.find_first_of("/ ?"));
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return {std::string(target), "80"};
  return {std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
}

}  // namespace

struct RelayProxy::State {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  mutable std::mutex mu;
  int accepted = 0;
  std::uint16_t port = 0;
  std::thread thread;

  // Reads each request whole (head, and body by its Content-Length), and sends it to the
  // origin it names: a client such as libcurl keeps one connection to its proxy for requests
  // to any number of origins. Answers flow back as the origin writes them.
  net::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    // buf holds client bytes not yet forwarded, and current is the "host:port" the live upstream
    // was opened for.
    std::string buf, current;
    std::shared_ptr<tcp::socket> upstream;
    std::shared_ptr<bool> replaced;
    std::array<char, 16384> chunk;
    auto more = [&]() -> net::awaitable<bool> {
      error_code ec;
      const std::size_t n = co_await client->async_read_some(
          net::buffer(chunk), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return false;
      buf.append(chunk.data(), n);
      co_return true;
    };
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!co_await more()) break;
      if (end == std::string::npos) break;
      // The head passed keeps the last header's CRLF so its Content-Length still matches; with end
      // 40 and Content-Length 5, whole is 49.
      const std::size_t whole = end + 4 + contentLength(std::string_view(buf).substr(0, end + 2));
      while (buf.size() < whole)
        if (!co_await more()) break;
      // The client closed in mid-request, so nothing partial is forwarded.
      if (buf.size() < whole) break;
      const std::string request = buf.substr(0, whole);
      buf.erase(0, whole);

      const auto [host, service] = origin(request);
      const std::string named = host + ":" + service;
      error_code ec;
      // Reconnects on a new origin, on the first request, or after pump closed the origin's
      // socket.
      if (named != current || upstream == nullptr || !upstream->is_open()) {
        if (upstream) {
          *replaced = true;
          upstream->close(ec);
        }
        upstream = std::make_shared<tcp::socket>(ioc);
        // Each upstream gets a fresh flag, so an old pump still sees its own flag set to true.
        replaced = std::make_shared<bool>(false);
        current = named;
        tcp::resolver resolver(ioc);
        const auto found = co_await resolver.async_resolve(
            host, service, net::redirect_error(net::use_awaitable, ec));
        if (!ec)
          co_await net::async_connect(*upstream, found,
                                      net::redirect_error(net::use_awaitable, ec));
        // If the origin cannot be resolved or reached, the client gets a 502 and its connection
        // ends.
        if (ec) {
          // What a proxy says when the origin cannot be reached.
          static constexpr std::string_view kBadGateway =
              "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          co_await net::async_write(*client, net::buffer(kBadGateway.data(), kBadGateway.size()),
                                    net::redirect_error(net::use_awaitable, ec));
          break;
        }
        upstream->set_option(tcp::no_delay(true), ec);
        // Exactly one pump runs per upstream, started only once it is connected.
        net::co_spawn(ioc, pump(upstream, client, replaced), net::detached);
      }
      co_await net::async_write(*upstream, net::buffer(request),
                                net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
    error_code ignored;
    if (upstream) upstream->close(ignored);
    client->close(ignored);
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      // Accept fails once the context is stopped or the acceptor closed, which ends the loop.
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mu);
        ++accepted;
      }
      // A shared_ptr lets serve and pump both hold the client socket, whichever ends first.
      net::co_spawn(ioc, serve(std::make_shared<tcp::socket>(std::move(socket))), net::detached);
    }
  }
};

RelayProxy::RelayProxy() : state(std::make_unique<State>()) {
  state->port = listenOnLoopback(state->acceptor);
  net::co_spawn(state->ioc, state->acceptLoop(), net::detached);
  // The raw State pointer stays valid because the destructor joins this thread before state is
  // freed.
  state->thread = std::thread([s = state.get()] { s->ioc.run(); });
}

RelayProxy::~RelayProxy() {
  // stop makes run return on the proxy thread, and join waits for it before State and its sockets
  // are destroyed.
  state->ioc.stop();
  state->thread.join();
}

std::string RelayProxy::url() const { return "http://127.0.0.1:" + std::to_string(state->port); }

int RelayProxy::connections() const {
  std::lock_guard lock(state->mu);
  return state->accepted;
}

}  // namespace testutil
