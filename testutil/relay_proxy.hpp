#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testutil {

// RelayProxy is a forward HTTP proxy on 127.0.0.1 for tests, of the plainest kind: it reads
// each request ("GET http://host:port/path HTTP/1.1", its head and its Content-Length body),
// sends it as it is to the origin it names over a connection kept while the origin stays the
// same, and relays the origin's bytes back as they come. It re-frames no answer, so an
// origin's way of writing one reaches the client as the origin wrote it, give or take how
// reads fall; an origin that closes its connection closes the client's.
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
