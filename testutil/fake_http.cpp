/*
 * Runs a loopback HTTP server for tests on its own io_context thread. The constructor binds a
 * kernel-chosen port, spawns the accept loop and starts the thread. Each accepted socket gets a
 * serve coroutine: it parses requests with Beast, records them under the mutex and asks the
 * handler for a Reply. It then answers, stalls, truncates, closes or writes raw bytes as the
 * reply's mode says. answer builds the head by hand and splits the bytes per the Writes pattern,
 * with short timer pauses between sends. The mutex guards only the recorded requests and the two
 * counters, which the test thread reads while the server thread writes them.
 */
#include "testutil/fake_http.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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

// ASCII-only case folding: only A to Z are lowered, so bytes outside that range must match
// exactly. Different lengths fail at once.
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

// Cycled by the Chunked pattern, each size capped by what is left of the body: a 20-byte body goes
// out as chunks of 1, 2, 15 and 2.
constexpr std::array<std::size_t, 7> kChunkSizes = {1, 2, 15, 16, 255, 4096, 70000};

// For example 255 gives "ff", or "FF" when upper; 32 bytes hold any size_t in hex plus the
// terminator.
std::string hex(std::size_t n, bool upper) {
  char text[32];
  std::snprintf(text, sizeof text, upper ? "%zX" : "%zx", n);
  return text;
}

// Head for StallBody and Truncate: always HTTP/1.1 with no Connection header, and Content-Length
// set to announced rather than the body's size, so the caller can promise more bytes than it
// sends.
std::string rawHead(const FakeHttp::Reply& reply, std::size_t announced) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
  if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
  return head;
}

}  // namespace

// Linear scan in received order, so the first match wins. An absent header and an empty value both
// give "".
std::string FakeHttp::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFold(n, name)) return v;
  return "";
}

// Reached from both the test thread and the io thread. It lives behind a unique_ptr, so the raw
// pointer captured by the thread lambda and the this captured by completion handlers stay valid
// for the fake's whole life.
struct FakeHttp::State {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  // Guards received, accepted and open only; it is mutable so the const accessors can lock it.
  // handler and port are set before the thread starts and are not locked.
  mutable std::mutex mu;
  std::vector<Request> received;
  int accepted = 0;
  int open = 0;
  std::uint16_t port = 0;
  std::thread thread;

  // Parks the connection on a 24-hour timer while serve still owns the open socket. The wait ends
  // only when the io_context is stopped and destroyed, and the error code keeps cancellation from
  // throwing.
  net::awaitable<void> stall(tcp::socket&) {
    net::steady_timer forever(ioc, std::chrono::hours(24));
    boost::system::error_code ec;
    co_await forever.async_wait(net::redirect_error(net::use_awaitable, ec));
  }

  // Any write error, such as the peer having closed, becomes false rather than an exception.
  net::awaitable<bool> send(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    co_await net::async_write(socket, net::buffer(bytes.data(), bytes.size()),
                              net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
  }

  // A pause between sends, so the client's reads meet them one at a time.
  net::awaitable<void> pause(std::chrono::microseconds d) {
    net::steady_timer timer(ioc, d);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }

  // Sends bytes in pieces of the given sizes (cycled), each after a pause.
  net::awaitable<bool> sendInPieces(tcp::socket& socket, std::string_view bytes,
                                    const std::vector<std::size_t>& sizes,
                                    std::chrono::microseconds gap) {
    // i counts pieces and at counts bytes sent, with sizes taken in turn by i. With sizes
    // {1,2,3,5,7}, 10 bytes go out as 1, 2, 3 and 4. There is no pause before the first piece, and
    // empty bytes send nothing and return true. sizes must not be empty, since i is taken modulo
    // its size.
    for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
      const std::size_t n = std::min(sizes[i % sizes.size()], bytes.size() - at);
      if (at > 0) co_await pause(gap);
      if (!co_await send(socket, bytes.substr(at, n))) co_return false;
      at += n;
    }
    co_return true;
  }

  // Writes reply as its write pattern says; false when the connection ends with it.
  net::awaitable<bool> answer(tcp::socket& socket, const Reply& reply, bool requestKeepAlive) {
    using W = Writes;
    const W w = reply.writes;
    const bool http10 = w == W::Http10 || w == W::Http10Length;
    // Statuses 204 and 304 carry no body, so Content-Type, any length or chunked header and the
    // body itself are all dropped for them.
    const bool noBody = reply.status == 204 || reply.status == 304;
    // Keep the connection only when the client asked for it and the pattern allows it; both
    // HTTP/1.0 patterns and Close always end it.
    bool keep = requestKeepAlive && !http10 && w != W::Close;
    std::string head =
        (http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(reply.status) + " Fake\r\n";
    if (!reply.contentType.empty() && !noBody)
      head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // Http10 gets no length header at all, so the body ends where the connection does. Every other
    // non-chunked pattern announces the full body size.
    if (!noBody && w == W::Chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (!noBody && w != W::Http10)
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    // Only HTTP/1.1 heads announce the close, since HTTP/1.0 closes by default.
    if (!keep && !http10) head += "Connection: close\r\n";
    head += "\r\n";
    // Points into reply, which is serve's local and outlives every await here.
    const std::string_view body = noBody ? std::string_view() : std::string_view(reply.body);
    const auto gap = std::chrono::microseconds(1000);

    switch (w) {
      case W::Whole:
        if (!co_await send(socket, head + std::string(body))) co_return false;
        break;
      case W::Trickle: {
        // (Sizes are named vectors: g++ 12 cannot keep a braced list in a coroutine frame.)
        const std::vector<std::size_t> halves{head.size() / 2 + 1};
        if (!co_await sendInPieces(socket, head, halves, gap)) co_return false;
        co_await pause(gap);
        // Body pieces are a 24th of the body but at least 13 bytes: a 2400-byte body goes out in
        // 100-byte pieces, a 100-byte body in 13-byte pieces.
        const std::vector<std::size_t> pieces{std::max<std::size_t>(13, body.size() / 24)};
        if (!co_await sendInPieces(socket, body, pieces, gap)) co_return false;
        break;
      }
      case W::Chunked: {
        // Chunks of assorted sizes, upper- and lower-case hex, one with an extension.
        std::string wire = head;
        // Odd-numbered chunk sizes are written in upper-case hex, and only the third chunk (i ==
        // 2) carries the ";ext=1" extension.
        for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
          const std::size_t n = std::min(kChunkSizes[i % kChunkSizes.size()], body.size() - at);
          wire += hex(n, i % 2 == 1);
          wire += i == 2 ? ";ext=1\r\n" : "\r\n";
          wire.append(body.substr(at, n));
          wire += "\r\n";
          at += n;
        }
        // The terminating zero chunk is skipped only for 204 and 304, whose head also has no
        // Transfer-Encoding. An empty body with any other status gets the zero chunk alone.
        if (!noBody) wire += "0\r\n\r\n";
        // The first kilobyte a few bytes at a time, so sends split everywhere; the rest in
        // larger pieces, so a large answer does not take seconds.
        const std::size_t small = std::min<std::size_t>(wire.size(), 1024);
        const std::vector<std::size_t> tiny{1, 2, 3, 5, 7}, large{65536};
        if (!co_await sendInPieces(socket, std::string_view(wire).substr(0, small), tiny,
                                   std::chrono::microseconds(50)))
          co_return false;
        if (!co_await sendInPieces(socket, std::string_view(wire).substr(small), large,
                                   std::chrono::microseconds(50)))
          co_return false;
        break;
      }
      // The interim 100 line is always HTTP/1.1; after a pause the case falls through to send head
      // and body apart.
      case W::Continue:
        if (!co_await send(socket, "HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
        co_await pause(gap);
        [[fallthrough]];
      case W::HeadThenBody:
      case W::Http10:
      case W::Http10Length:
      case W::Close:
        if (!co_await send(socket, head)) co_return false;
        co_await pause(gap);
        // An empty body is not sent at all, so no zero-length write occurs.
        if (!body.empty() && !co_await send(socket, body)) co_return false;
        break;
    }
    // Tells serve whether to read another request on this socket.
    co_return keep;
  }

  // A fresh parser for each request, but one buffer across them, so bytes of a pipelined request
  // read along with the previous one are kept.
  net::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      // Raised to the maximum so that large request bodies are read whole rather than rejected at
      // Beast's default limit.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(1 << 20);  // long GET queries are part of what tests send
      co_await http::async_read(socket, buffer, parser,
                                net::redirect_error(net::use_awaitable, ec));
      // Any read error, the peer's close included, ends this connection.
      if (ec) co_return;
      const http::request<http::string_body>& req = parser.get();
      Request got;
      got.method = std::string(req.method_string());
      got.sentTarget = std::string(req.target());
      got.target = got.sentTarget;
      if (got.target.starts_with("http://")) {
        const auto path = got.target.find_first_of("/?", 7);
        got.target = path == std::string::npos ? "/" : got.target.substr(path);
        if (got.target.starts_with("?")) got.target.insert(0, "/");
      }
      for (const auto& field : req)
        got.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      got.body = req.body();
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so requests() also lists requests that were stalled or
        // closed unanswered.
        received.push_back(got);
      }
      // Every connection's coroutine runs on the one io thread, so handler calls never overlap.
      const Reply reply = handler(got);
      switch (reply.mode) {
        case Mode::Answer:
        case Mode::AnswerClose: {
          const bool keep = co_await answer(socket, reply, req.keep_alive());
          // AnswerClose ends the connection even when answer kept it alive, so the client gets no
          // Connection: close header beforehand.
          if (!keep || reply.mode == Mode::AnswerClose) co_return;
          break;
        }
        case Mode::Stall:
          co_await stall(socket);
          co_return;
        case Mode::StallBody: {
          // Announces one byte more than it sends, so the client keeps waiting for the last byte
          // while the connection stalls.
          const std::string out = rawHead(reply, reply.body.size() + 1) + reply.body;
          co_await net::async_write(socket, net::buffer(out),
                                    net::redirect_error(net::use_awaitable, ec));
          co_await stall(socket);
          co_return;
        }
        case Mode::Truncate: {
          // Announces 100 bytes more than it sends, then returns, which ends serve's frame and
          // closes the socket.
          const std::string out = rawHead(reply, reply.body.size() + 100) + reply.body;
          co_await net::async_write(socket, net::buffer(out),
                                    net::redirect_error(net::use_awaitable, ec));
          co_return;
        }
        case Mode::Close:
          co_return;
        // The body is the whole wire answer, and the loop goes on to read the next request unless
        // the write fails.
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
      // Any accept error ends the loop, after which no more connections are taken.
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++accepted;
        ++open;
      }
      // Each send a segment of its own, as a server that flushes does.
      socket.set_option(tcp::no_delay(true), ec);
      // The completion handler runs only when serve finishes, so a stalled connection stays
      // counted in open until the fake is destroyed.
      net::co_spawn(ioc, serve(std::move(socket)), [this](std::exception_ptr) {
        std::lock_guard lock(mu);
        --open;
      });
    }
  }
};

// Delegates to the handler form with a copy of body captured, so every request gets the same reply
// with the Reply defaults for mode, writes and content type.
FakeHttp::FakeHttp(int status, std::string body)
    : FakeHttp([status, body = std::move(body)](const Request&) {
        Reply reply;
        reply.status = status;
        reply.body = body;
        return reply;
      }) {}

// The handler and port are set before the accept loop and thread start, so no request can meet an
// empty handler, and port() needs no lock.
FakeHttp::FakeHttp(Handler handler) : state(std::make_unique<State>()) {
  state->handler = std::move(handler);
  state->port = listenOnLoopback(state->acceptor);
  net::co_spawn(state->ioc, state->acceptLoop(), net::detached);
  state->thread = std::thread([s = state.get()] { s->ioc.run(); });
}

FakeHttp::~FakeHttp() {
  // Stopping and then joining means that once the join returns, the io thread no longer touches
  // state.
  state->ioc.stop();
  state->thread.join();
  // Destroying the io_context destroys the suspended connections and closes their sockets.
}

// Port 0 lets the kernel choose the port. These are the throwing Asio overloads, so a failure to
// open, bind or listen throws.
std::uint16_t listenOnLoopback(tcp::acceptor& acceptor) {
  const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// Built once, in declaration order, for tests that loop over every pattern.
const std::vector<FakeHttp::Writes>& FakeHttp::allWrites() {
  static const std::vector<Writes> all = {
      Writes::Whole,  Writes::HeadThenBody, Writes::Trickle, Writes::Chunked,
      Writes::Http10, Writes::Http10Length, Writes::Close,   Writes::Continue};
  return all;
}

std::string FakeHttp::name(Writes w) {
  switch (w) {
    case Writes::Whole:
      return "whole";
    case Writes::HeadThenBody:
      return "head then body";
    case Writes::Trickle:
      return "trickle";
    case Writes::Chunked:
      return "chunked";
    case Writes::Http10:
      return "HTTP/1.0 close-delimited";
    case Writes::Http10Length:
      return "HTTP/1.0 with length";
    case Writes::Close:
      return "Connection: close";
    case Writes::Continue:
      return "100 Continue first";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

std::string FakeHttp::url() const { return "http://127.0.0.1:" + std::to_string(state->port); }

std::uint16_t FakeHttp::port() const { return state->port; }

// Returns a copy taken under the lock, so the caller can inspect it while the server keeps
// appending.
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
