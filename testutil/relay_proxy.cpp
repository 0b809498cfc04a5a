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

namespace testutil {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Copies from one socket to the other until either fails; then closes both.
net::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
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
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->close(ignored);
  to->close(ignored);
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

  net::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    std::string head;
    std::array<char, 4096> buf;
    while (head.find("\r\n") == std::string::npos) {
      error_code ec;
      const std::size_t n = co_await client->async_read_some(
          net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      head.append(buf.data(), n);
    }
    const auto [host, service] = origin(head);
    auto upstream = std::make_shared<tcp::socket>(ioc);
    error_code ec;
    tcp::resolver resolver(ioc);
    const auto found =
        co_await resolver.async_resolve(host, service, net::redirect_error(net::use_awaitable, ec));
    if (!ec)
      co_await net::async_connect(*upstream, found, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // What a proxy says when the origin cannot be reached.
      static constexpr std::string_view kBadGateway =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await net::async_write(*client, net::buffer(kBadGateway.data(), kBadGateway.size()),
                                net::redirect_error(net::use_awaitable, ec));
      co_return;
    }
    upstream->set_option(tcp::no_delay(true), ec);
    co_await net::async_write(*upstream, net::buffer(head),
                              net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    net::co_spawn(ioc, pump(client, upstream), net::detached);
    co_await pump(upstream, client);
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      {
        std::lock_guard lock(mu);
        ++accepted;
      }
      net::co_spawn(ioc, serve(std::make_shared<tcp::socket>(std::move(socket))), net::detached);
    }
  }
};

RelayProxy::RelayProxy() : state(std::make_unique<State>()) {
  const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(local.protocol());
  state->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state->acceptor.bind(local);
  state->acceptor.listen();
  state->port = state->acceptor.local_endpoint().port();
  net::co_spawn(state->ioc, state->acceptLoop(), net::detached);
  state->thread = std::thread([s = state.get()] { s->ioc.run(); });
}

RelayProxy::~RelayProxy() {
  state->ioc.stop();
  state->thread.join();
}

std::string RelayProxy::url() const { return "http://127.0.0.1:" + std::to_string(state->port); }

int RelayProxy::connections() const {
  std::lock_guard lock(state->mu);
  return state->accepted;
}

}  // namespace testutil
