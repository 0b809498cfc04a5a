#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace httpserver {

// Handler serves one route. Implementations that speak HTTP themselves derive from
// StreamHandler (conn.hpp); this base keeps Boost out of the headers most code includes.
class Handler {
 public:
  virtual ~Handler() = default;
  // The server is stopping (Server::shutdown): it takes no new connections and each
  // connection closes after its current answer. A handler ends what would otherwise outlast
  // the requests in flight, such as streams that only wait. Called once, from any thread.
  virtual void stopping() {}
  // The grace period is over: a handler answers what is still running, saying it was cut
  // short, so that the connections can close. Called once, from any thread, after stopping().
  virtual void stopNow() {}
};

// A fixed answer for every request method on one path.
struct StaticResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What a Guard sees of a request: its headers only, since it runs before the body is read.
class RequestHead {
 public:
  virtual ~RequestHead() = default;
  // The first value of the header name (any case); empty when there is none.
  virtual std::string_view header(std::string_view name) const = 0;
  virtual bool hasHeader(std::string_view name) const = 0;
};

// Decides, from its headers, whether a request may reach its route's handler. A refusal is
// answered as it stands (the body, if any, is drained or the connection closed) and the
// handler never sees the request. Runs on an I/O thread for every request of its route: it
// must be quick and must not throw.
using Guard = std::function<std::optional<StaticResponse>(const RequestHead&)>;

// Sees every answer the server and its handlers write, for counting. Each route gets a number
// when it is added (routeAdded); requests that no route serves, or that are refused before
// routing (a header that is too large, a bad request line), use the number returned for the
// empty path, asked first. answered runs on the connection's I/O thread: it must be quick.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual std::size_t routeAdded(std::string_view path) = 0;
  virtual void answered(std::size_t route, unsigned status) const = 0;
};

// Receives the server's own diagnostic lines (failed accepts, a handler that threw).
using DiagnosticFn = std::function<void(std::string_view)>;

struct Options {
  std::string addr;  // "host:port"; an empty host means every interface, an empty text ":80"
  // From a request's first byte to the end of its headers.
  std::chrono::seconds headerTimeout{10};
  std::size_t headerLimit = 1 << 20;
  unsigned threads = 2;  // I/O threads, each running its own share of the connections
  // A keep-alive connection that sends nothing for this long between requests is closed.
  // 0: never.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  // A body not whole this long after its headers ended is answered 408 and its connection
  // closed. 0: never.
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);
  DiagnosticFn diagnostic;
  std::shared_ptr<Observer> observer;  // none when null
};

// Server is a plain HTTP/1.1 server with exact-path routing. Routes are added before
// listen(); afterwards the route table is read-only and shared by every connection.
// Request headers, bodies and the idle time between requests are timed (see Options);
// responses are not, so a handler may stream for as long as it likes.
//
// Threads: serve() runs Options::threads event loops, one per thread, and hands each
// accepted connection to the next loop in turn. Everything a connection's handler runs on
// the connection's executor (conn.stream.get_executor()) runs on one and the same OS
// thread, for the connection's life: state that only that connection touches needs no lock,
// and other threads reach it by posting to that executor.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A guard, when given, looks at every request of the route before its handler does.
  void route(std::string path, std::shared_ptr<Handler> handler, Guard guard = {});
  void routeStatic(std::string path, StaticResponse response, Guard guard = {});
  // An answer made anew for every request by make, on the I/O thread: for quick ones only.
  void routeFunc(std::string path, std::function<StaticResponse()> make, Guard guard = {});

  // Binds and listens; the error reads like "listen tcp :8090: bind: address already in use".
  base::Result<void> listen();
  // The port actually bound (useful with port 0).
  std::uint16_t port() const;
  // Serves until the listener fails for good, and returns that error.
  base::Result<void> serve();
  // listen() then serve().
  base::Result<void> run();
  // Makes serve() return once every I/O thread has stopped; for tests that run a server
  // inside their own process. Safe to call from any thread.
  void stop();
  // A graceful stop: closes the listener (taking what already waits in its queue), closes
  // connections that wait between requests, and lets the requests in flight finish, each
  // connection closing after its answer (with Connection: close). Handlers are told
  // (Handler::stopping). serve() returns success once no connection is left; when grace
  // passes first, handlers cut what still runs (Handler::stopNow) and serve() returns a
  // moment later. Safe to call from any thread; a later call does nothing.
  void shutdown(std::chrono::nanoseconds grace);
  // Whether shutdown() was called.
  bool stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
