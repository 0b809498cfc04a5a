#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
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
  // What is asked, in words that hold no value of the request ("/api/v1/label/{name}/values"):
  // the name an Observer counts it under. Empty: unnamed.
  std::string_view endpoint;
};

struct Response {
  int status = 0;
  std::string body;  // the whole body; its capacity leaves room for a parser's padding
  std::string contentType;
};

// What one call of Client::Do came to, for an Observer.
struct Exchange {
  enum class Outcome { Answered, Failed, TimedOut, Canceled };
  Outcome outcome = Outcome::Failed;
  int status = 0;  // of the last answer, when Answered
  std::chrono::steady_clock::duration elapsed{};
};

// Sees every call of Client::Do once it has ended (redirects included), on the calling thread.
// It must be quick and safe to call from many threads at once.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void exchanged(const Request& request, const Exchange& result) const = 0;
};

// Why a header may not be sent as it stands: a name that is not an RFC 9110 token, a value
// with CR, LF or NUL (which would end the header early and start another), or a header the
// client writes itself (Host, Content-Length, Transfer-Encoding, Connection). Empty when it
// may. The text never shows the value.
std::string headerFault(std::string_view name, std::string_view value);

// When a Client asks for compressed answers (gzip). Either way a compressed answer is
// decoded as it arrives, and the size limit holds for the decoded bytes.
enum class Compression {
  Auto,  // when the store is not on a loopback address: on loopback it only costs CPU
  On,
  Off,
};

class BodyBudget;  // response_reader.hpp

// Transport settings of one Client. The defaults are those of Go's default transport.
struct Options {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);  // includes TLS set-up
  std::chrono::milliseconds timeout{0};  // whole exchange, body included; 0 means none
  std::chrono::seconds idleClose{90};    // a pooled connection idle this long is closed
  std::chrono::seconds keepAlive{30};    // TCP keep-alive probe period
  std::uint64_t maxBodyBytes = 0;        // a longer answer fails the call; 0 means no limit
  std::string bodyLimitHint;             // appended to that failure, to say what to do
  // The memory that the answers being read by every client sharing it may hold at once; an
  // answer that would go over it fails its call. None when null.
  std::shared_ptr<BodyBudget> bodyBudget;
  std::string budgetHint;  // appended to that failure, to say what to do
  Compression compression = Compression::Auto;
  // Sent with every request, before the request's own; check them with headerFault first.
  std::vector<Header> headers;
  std::shared_ptr<const Observer> observer;  // none when null
};

// The failure of an answer that would take Options::bodyBudget over its limit, after prefix
// (`Get "http://…": `).
std::string overBudgetText(const std::string& prefix, const Options& o);

// Client makes HTTP/1.1 requests: with its own exchange for plain http, with libcurl
// otherwise (https, a proxy, credentials in the URL). It is built once and shared: Do is
// const and safe to call from any number of threads at once. Connections are kept alive and
// reused. Proxies come from the standard environment variables (http_proxy, HTTPS_PROXY,
// NO_PROXY, ...); with http_proxy or all_proxy set, every request goes through libcurl.
// Redirects are followed, up to 10, but only to the same scheme, host and port as the
// request: a store address names one server, and an answer must not send the request, with
// whatever it carries, anywhere else. Answers come compressed as Options::compression says. A
// request whose pooled connection the store had closed is sent again on a new one (once on
// the own path, up to five times by libcurl).
//
// Called on a fiber (lib/fiber), Do suspends the fiber, not the thread, while it waits: the
// exchange runs on the fiber's event loop, whose connections are kept per loop. Called on a
// plain thread it blocks that thread, running the same exchange on a fiber of a loop the
// thread keeps (fiber::runHere).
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
  base::Result<Response> exchange(std::stop_token stop, const Request& request) const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace httpclient
