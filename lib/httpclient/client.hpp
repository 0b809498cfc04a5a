#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace httpclient {

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url;  // absolute http or https URL, already escaped
  std::vector<Header> headers;
  std::string body;  // sent with Post as it is; the caller sets its Content-Type
};

struct Response {
  int status = 0;
  std::string body;  // the whole body; its capacity leaves room for a parser's padding
  std::string contentType;
};

// Transport settings of one Client. The defaults are those of Go's default transport.
struct Options {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);  // includes TLS set-up
  std::chrono::milliseconds timeout{0};  // whole exchange, body included; 0 means none
  std::chrono::seconds idleClose{90};    // a pooled connection idle this long is not reused
  std::chrono::seconds keepAlive{30};    // TCP keep-alive probe period
};

// Client makes HTTP/1.1 requests with libcurl. It is built once and shared: Do is const and
// safe to call from any number of threads at once. Connections are kept alive and reused
// across calls and threads. Proxies come from the standard environment variables
// (http_proxy, HTTPS_PROXY, NO_PROXY, ...); redirects are followed, up to 10; nothing is
// compressed or retried, apart from libcurl's own re-send on a pooled connection that the
// server had closed.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends request and reads the whole response. A response of any status is a value; the
  // error texts read like Go's net/http ones: `Get "http://h:1/x": dial tcp 127.0.0.1:1:
  // connect: connection refused`. A URL over a kilobyte shows its first kilobyte and its length
  // (base::quoteArg), since its query may carry a caller's long value. When stop is requested
  // the call ends at once with the text "context canceled".
  base::Result<Response> Do(std::stop_token stop, const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace httpclient
