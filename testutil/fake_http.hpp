#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace testutil {

// FakeHttp is a tiny HTTP/1.1 server on 127.0.0.1, on a port the kernel picks, that stands in
// for a store in tests. It answers every request from a handler (or with one canned reply),
// keeps connections alive, and records what it received. It runs on its own thread from
// construction to destruction; the destructor drops every connection, stalled ones included.
// The handler runs on that thread, one request at a time.
class FakeHttp {
 public:
  struct Request {
    std::string method;      // "GET", "POST"
    std::string target;      // path and query: "/api/v1/query?query=up", also when the request
                             // came in a proxy's absolute form, which a server must take
    std::string sentTarget;  // the target exactly as sent: "http://h:1/api/v1/query?…"
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The first value of header name (any case), or "" when absent.
    std::string header(std::string_view name) const;
  };

  enum class Mode {
    Answer,       // a normal response
    AnswerClose,  // a normal response, then close the connection without announcing it
    Stall,        // read the request, then never answer
    StallBody,    // send the headers and part of the body, then wait forever
    Truncate,     // send the headers and a body shorter than announced, then close
    Close,        // close the connection without answering
    Raw,          // send the body as the whole answer, bytes as they are, and keep reading
  };

  // How an answer (Mode::Answer and AnswerClose) reaches the wire: every way real servers
  // and proxies write one, each send a TCP segment of its own (no Nagle delay), so a client
  // meets them as separate reads.
  enum class Writes {
    Whole,         // head and body in one send, as Go writes small answers
    HeadThenBody,  // the head, then the body, as Python's http.server and many proxies do
    Trickle,       // the head in two pieces, then the body in small pieces with pauses
    Chunked,       // Transfer-Encoding: chunked, sent a few bytes at a time, so sends split
                   // inside the chunk-size lines and their CRLFs
    Http10,        // HTTP/1.0 with no Content-Length: the body ends where the connection does
    Http10Length,  // HTTP/1.0 with Content-Length, head then body, then the connection closes
    Close,         // HTTP/1.1 with "Connection: close", head then body, then it closes
    Continue,      // an interim "100 Continue" first, then the answer, each sent apart
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    Mode mode = Mode::Answer;
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
    Writes writes = Writes::Whole;
  };

  // Every write pattern, for tables that run a case over each; and its name for traces.
  static const std::vector<Writes>& allWrites();
  static std::string name(Writes w);

  using Handler = std::function<Reply(const Request&)>;

  // Answers every request with status and body (as application/json).
  FakeHttp(int status, std::string body);
  explicit FakeHttp(Handler handler);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  std::uint16_t port() const;
  // Requests received so far, in order.
  std::vector<Request> requests() const;
  // TCP connections accepted so far.
  int connections() const;
  // Connections the client still holds open (stalled ones count until the fake ends).
  int openConnections() const;

 private:
  struct State;
  std::unique_ptr<State> state;
};

// Opens acceptor on 127.0.0.1 at a port the kernel picks, listening; returns the port.
std::uint16_t listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace testutil
