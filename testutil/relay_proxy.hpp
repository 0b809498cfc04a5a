#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testutil {

// RelayProxy is a forward HTTP proxy on 127.0.0.1 for tests, of the plainest kind: it reads
// the first request line of a connection ("GET http://host:port/path HTTP/1.1"), connects to
// that origin and from then on relays bytes both ways as they come, until either side closes.
// It re-frames nothing, so an origin's way of writing an answer reaches the client as the
// origin wrote it, give or take how reads fall. Every later request on the connection goes
// to the same origin, as it does with a client that keeps one connection per origin.
class RelayProxy {
 public:
  RelayProxy();
  ~RelayProxy();
  RelayProxy(const RelayProxy&) = delete;
  RelayProxy& operator=(const RelayProxy&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  // Client connections accepted so far.
  int connections() const;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace testutil
