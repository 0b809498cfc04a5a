#pragma once

// Beast-facing side of the HTTP server, for handlers that stream their answers.
// Kept out of server.hpp so that only the few files that speak HTTP pay for Beast.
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
// must say whether the connection can serve another request.
struct Conn {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  http::request_parser<http::string_body>& parser;
  net::ip::tcp::endpoint local;

  const http::request<http::string_body>& req() const { return parser.get(); }

  // Reads the body up to limit bytes. Returns false (and sets tooLarge when the limit was the
  // reason) when the body could not be read whole.
  net::awaitable<bool> readBody(std::size_t limit, bool& tooLarge);

  // Writes a complete response with a text body.
  net::awaitable<bool> respond(
      http::status status, std::string_view contentType, std::string body, bool keepAlive = true,
      const std::vector<std::pair<std::string_view, std::string_view>>& extra = {});
};

class StreamHandler : public Handler {
 public:
  // Serves one request; returns true when the connection may carry another request.
  virtual net::awaitable<bool> serve(Conn& conn) = 0;
};

}  // namespace httpserver
