#pragma once

// A Jaeger query service: the JSON API under /api/ that the trace tools use, served from a
// Dataset or a Source (the demo's simulated world), recording every request and failing on
// demand for tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo/tracestore/trace.hpp"
#include "lib/base/error.hpp"

namespace tracestore {

// How an unknown trace ID is answered: real stores differ.
enum class NotFound {
  Status404,  // 404 with the error body {"errors":[{"code":404,"msg":"trace not found"}]}
  EmptyData,  // 200 {"data":[]}
  NullData,   // 200 {"data":null}
};

// How an answer goes onto the wire. Real servers differ, and a client that handles only the
// one-write answer that loopback stand-ins tend to produce breaks on the others. Every write is
// a send() of its own on a TCP_NODELAY socket, with a short pause before it, so that the reader
// sees the pieces in separate reads.
enum class Write {
  // Status line, headers and body in one write.
  Whole,
  // Status line and headers, then the body (Python's http.server, many proxies).
  HeadThenBody,
  // The head, then the body in pieces of 1 byte growing to 4 KiB.
  Trickle,
  // Transfer-Encoding: chunked, with writes that end inside chunk-size lines and between the CR
  // and LF of either line end.
  Chunked,
  // An HTTP/1.0 answer without Content-Length, ended by closing the connection.
  CloseDelimited,
  // The head, then the body, with Connection: close; then the connection is closed.
  ConnectionClose,
};

// Every pattern, for tables of cases.
inline constexpr Write kWrites[] = {Write::Whole,   Write::HeadThenBody,   Write::Trickle,
                                    Write::Chunked, Write::CloseDelimited, Write::ConnectionClose};

// "whole", "head-then-body", "trickle", "chunked", "close-delimited", "connection-close".
std::string_view writeName(Write w);
std::optional<Write> parseWrite(std::string_view name);

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a port the kernel picks
  NotFound notFound = NotFound::Status404;
  // The commonest shape off loopback, so that every test and the demo meet a split answer.
  Write write = Write::HeadThenBody;
};

struct Request {
  std::string method;  // "GET"
  std::string target;  // path and query exactly as sent: "/api/traces?limit=20&service=x"
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", still encoded
  std::string accept;  // the Accept header
};

// An answer that replaces the API's own for one request.
struct Reply {
  int status = 200;
  std::string body;
  bool stall = false;  // read the request and never answer (until the server goes away)
};

// Server answers like the store's query service:
//   GET /api/services        {"data":[services],"total":N,"limit":0,"offset":0,"errors":null}
//   GET /api/traces?…        service (required: 400 "parameter 'service' is required"),
//                            operation, tags (a JSON object of strings, compared as text with
//                            span and process tags), start and end (µs; end defaults to now,
//                            start to 48 h before end), limit (default 100). A trace matches
//                            when one span meets every condition; whole traces come back,
//                            newest start first.
//   GET /api/traces/{id}     the trace, or per Options::notFound; an ID that is not 1 to 32
//                            hex digits gets 400, as the store fails to parse it
//   anything else            404 "404 page not found"
// Errors carry the store's body: {"data":null,"total":0,"limit":0,"offset":0,
// "errors":[{"code":400,"msg":"…"}]} and a newline.
//
// Answers are written per Options::write, keeping the connection open unless the pattern or the
// request closes it.
//
// It runs on a thread of its own from construction to destruction, one request at a time;
// stalled requests do not hold up others. Every method is safe to call from the test's threads.
// The constructors throw Boost's exception when the address cannot be bound; Listen returns
// that failure as an error instead.
class Server {
 public:
  explicit Server(Dataset dataset, Options options = {});
  // Serves the traces of any source; dataset() is then empty.
  explicit Server(std::shared_ptr<const Source> source, Options options = {});
  // The server, or "listen tcp 127.0.0.1:16686: Address already in use" and the like.
  static base::Result<std::unique_ptr<Server>> Listen(std::shared_ptr<const Source> source,
                                                      Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  std::uint16_t port() const;
  // The dataset served, when the server was made with one.
  const Dataset& dataset() const;

  // Requests received so far, in order; targets() is their targets alone.
  std::vector<Request> requests() const;
  std::vector<std::string> targets() const;
  void clearRequests();

  // The next count requests get status and body instead of the API's answer.
  void failNext(int status, std::string body, int count = 1);
  // The next count requests get 200 with a body that is not JSON.
  void garbageNext(int count = 1);
  // The next count requests are read and never answered.
  void stallNext(int count = 1);
  // Every search for this service gets status and body, until clearFaults().
  void failService(std::string service, int status, std::string body);
  // Any answer of choice: called for each request first; nullopt lets the API answer.
  void intercept(std::function<std::optional<Reply>(const Request&)> fn);
  // Forgets every queued or standing fault above.
  void clearFaults();

  // The instant an absent end means (default: the clock at each request).
  void setNow(Instant now);
  void setNotFound(NotFound mode);
  void setWrite(Write w);
  // The bytes of each send() of the latest answer, in order: what a test reads must be their
  // concatenation.
  std::vector<std::string> lastWrites() const;

 private:
  void start(std::shared_ptr<const Source> source, Options options);
  struct State;
  std::unique_ptr<State> state_;
};

// The store's error body for status and message, newline included.
std::string errorBody(int status, std::string_view message);

}  // namespace tracestore
