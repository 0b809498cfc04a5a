#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
};

// A fixed answer for every request method on one path.
struct StaticResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Receives the server's own diagnostic lines (failed accepts, a handler that threw).
using DiagnosticFn = std::function<void(std::string_view)>;

struct Options {
  std::string addr;  // "host:port"; an empty host means every interface, an empty text ":80"
  std::chrono::seconds headerTimeout{10};
  std::size_t headerLimit = 1 << 20;
  unsigned threads = 2;  // threads that run the connections' I/O
  DiagnosticFn diagnostic;
};

// Server is a plain HTTP/1.1 server with exact-path routing. Routes are added before
// listen(); afterwards the route table is read-only and shared by every connection.
// Only the request headers are timed; bodies, responses and idle connections are not.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void route(std::string path, std::shared_ptr<Handler> handler);
  void routeStatic(std::string path, StaticResponse response);

  // Binds and listens; the error reads like "listen tcp :8090: bind: address already in use".
  base::Result<void> listen();
  // The port actually bound (useful with port 0).
  std::uint16_t port() const;
  // Serves until the listener fails for good, and returns that error.
  base::Result<void> serve();
  // listen() then serve().
  base::Result<void> run();
  // Makes serve() return; for tests that run a server inside their own process.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
