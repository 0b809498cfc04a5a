#pragma once

// Beast-facing side of the HTTP server, for handlers that stream their answers.
// Kept out of server.hpp so that only the few files that speak HTTP pay for Beast.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/httpserver/server.hpp"

namespace httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Conn is one request on one connection, handed to a StreamHandler after its headers
// were read. The handler may read the body, write one response (whole or streamed) and
// must say whether the connection can serve another request. Everything runs on the
// connection's thread (see Server), so a Conn needs no locking.
struct Conn {
  using Clock = std::chrono::steady_clock;

  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  http::request_parser<http::string_body>& parser;
  net::ip::tcp::endpoint local;
  // Set by the server: when the body must have arrived whole, and the most bytes of a chunk
  // line or trailer held unparsed.
  Clock::time_point bodyDeadline = Clock::time_point::max();
  std::size_t lineLimit = 1 << 20;
  // Whether a response (or its head) went out. respond() sets it; a handler that writes on
  // its own and reads the body only afterwards sets it too.
  bool answered = false;
  // The connection ends with what was written so far; respond() writes nothing more.
  bool closing = false;
  // The status of the answer written, for the server's Observer. respond() sets it; a
  // handler that writes its own head sets it too.
  unsigned answerStatus = 0;
  // Every write of an answer must make progress within this (0: no bound), so a client that
  // stops reading loses its connection instead of holding the answer, and its memory, for
  // good. Set by the server from Options::idleTimeout.
  std::chrono::nanoseconds writeIdle{0};
  // Set by the server when it stops (Server::shutdown); the connection then closes after
  // this request, and answers say so with Connection: close.
  const std::atomic<bool>* serverStopping = nullptr;

  bool stopping() const { return serverStopping != nullptr && serverStopping->load(); }
  // Whether the answer may leave the connection open: the request allows it and the server
  // is not stopping.
  bool keepAlive() const { return req().keep_alive() && !stopping(); }

  const http::request<http::string_body>& req() const { return parser.get(); }

  // Reads the body up to limit bytes. Returns false (and sets tooLarge when the limit was the
  // reason) when the body could not be read whole. A body still short at bodyDeadline is
  // answered 408, and a chunk line or trailer over the header limit 431, each with
  // Connection: close unless an answer went out already; closing is then set.
  net::awaitable<bool> readBody(std::size_t limit, bool& tooLarge);

  // Writes all of buffers under writeIdle; a handler that writes on its own uses this.
  net::awaitable<beast::error_code> write(const std::vector<net::const_buffer>& buffers);

  // Writes a complete response with a text body.
  net::awaitable<bool> respond(
      http::status status, std::string_view contentType, std::string body, bool keepAlive = true,
      const std::vector<std::pair<std::string_view, std::string_view>>& extra = {});

 private:
  // Ends a body read that failed: answers status with text unless an answer went out already.
  net::awaitable<void> failBody(http::status status, std::string_view text);
};

// A Beast request's headers as a guard sees them, for handlers that ask a guard themselves.
class BeastHead final : public RequestHead {
 public:
  explicit BeastHead(const http::request<http::string_body>& req) : req_(req) {}
  std::string_view header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    if (it == req_.end()) return {};
    return {it->value().data(), it->value().size()};
  }
  bool hasHeader(std::string_view name) const override {
    return req_.find(beast::string_view(name.data(), name.size())) != req_.end();
  }

 private:
  const http::request<http::string_body>& req_;
};

class StreamHandler : public Handler {
 public:
  // Serves one request; returns true when the connection may carry another request.
  virtual net::awaitable<bool> serve(Conn& conn) = 0;
};

}  // namespace httpserver
