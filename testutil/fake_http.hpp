#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

// FakeHttp is a tiny HTTP/1.1 server on 127.0.0.1, on a port the kernel picks, that stands in
// for a store in tests. It answers every request from a handler (or with one canned reply),
// keeps connections alive, and records what it received. It runs on its own thread from
// construction to destruction; the destructor drops every connection, stalled ones included.
// The handler runs on that thread, one request at a time.
class FakeHttp {
 public:
  struct Request {
    std::string method;  // "GET", "POST"
    std::string target;  // path and query as sent: "/api/v1/query?query=up"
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

  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    Mode mode = Mode::Answer;
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  };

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

}  // namespace testutil
