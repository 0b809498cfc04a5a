#include "testutil/fake_http.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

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

namespace testutil {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string rawHead(const FakeHttp::Reply& reply, std::size_t announced) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
  if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
  return head;
}

}  // namespace

std::string FakeHttp::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return "";
}

struct FakeHttp::State {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  mutable std::mutex mu;
  std::vector<Request> received;
  int accepted = 0;
  int open = 0;
  std::uint16_t port = 0;
  std::thread thread;

  net::awaitable<void> stall(tcp::socket&) {
    net::steady_timer forever(ioc, std::chrono::hours(24));
    boost::system::error_code ec;
    co_await forever.async_wait(net::redirect_error(net::use_awaitable, ec));
  }

  net::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(1 << 20);  // long GET queries are part of what tests send
      co_await http::async_read(socket, buffer, parser,
                                net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      const http::request<http::string_body>& req = parser.get();
      Request got;
      got.method = std::string(req.method_string());
      got.target = std::string(req.target());
      for (const auto& field : req)
        got.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      got.body = req.body();
      {
        std::lock_guard lock(mu);
        received.push_back(got);
      }
      const Reply reply = handler(got);
      switch (reply.mode) {
        case Mode::Answer:
        case Mode::AnswerClose: {
          http::response<http::string_body> res;
          res.version(req.version());
          res.result(static_cast<unsigned>(reply.status));
          res.keep_alive(req.keep_alive());
          if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
          for (const auto& [name, value] : reply.headers) res.set(name, value);
          res.body() = reply.body;
          res.prepare_payload();
          co_await http::async_write(socket, res, net::redirect_error(net::use_awaitable, ec));
          if (ec || !req.keep_alive() || reply.mode == Mode::AnswerClose) co_return;
          break;
        }
        case Mode::Stall:
          co_await stall(socket);
          co_return;
        case Mode::StallBody: {
          const std::string out = rawHead(reply, reply.body.size() + 1) + reply.body;
          co_await net::async_write(socket, net::buffer(out),
                                    net::redirect_error(net::use_awaitable, ec));
          co_await stall(socket);
          co_return;
        }
        case Mode::Truncate: {
          const std::string out = rawHead(reply, reply.body.size() + 100) + reply.body;
          co_await net::async_write(socket, net::buffer(out),
                                    net::redirect_error(net::use_awaitable, ec));
          co_return;
        }
        case Mode::Close:
          co_return;
        case Mode::Raw:
          co_await net::async_write(socket, net::buffer(reply.body),
                                    net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return;
          break;
      }
    }
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++accepted;
        ++open;
      }
      net::co_spawn(ioc, serve(std::move(socket)), [this](std::exception_ptr) {
        std::lock_guard lock(mu);
        --open;
      });
    }
  }
};

FakeHttp::FakeHttp(int status, std::string body)
    : FakeHttp([status, body = std::move(body)](const Request&) {
        Reply reply;
        reply.status = status;
        reply.body = body;
        return reply;
      }) {}

FakeHttp::FakeHttp(Handler handler) : state(std::make_unique<State>()) {
  state->handler = std::move(handler);
  const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(local.protocol());
  state->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state->acceptor.bind(local);
  state->acceptor.listen();
  state->port = state->acceptor.local_endpoint().port();
  net::co_spawn(state->ioc, state->acceptLoop(), net::detached);
  state->thread = std::thread([s = state.get()] { s->ioc.run(); });
}

FakeHttp::~FakeHttp() {
  state->ioc.stop();
  state->thread.join();
  // Destroying the io_context destroys the suspended connections and closes their sockets.
}

std::string FakeHttp::url() const { return "http://127.0.0.1:" + std::to_string(state->port); }

std::uint16_t FakeHttp::port() const { return state->port; }

std::vector<FakeHttp::Request> FakeHttp::requests() const {
  std::lock_guard lock(state->mu);
  return state->received;
}

int FakeHttp::connections() const {
  std::lock_guard lock(state->mu);
  return state->accepted;
}

int FakeHttp::openConnections() const {
  std::lock_guard lock(state->mu);
  return state->open;
}

}  // namespace testutil
