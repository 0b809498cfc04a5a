#pragma once

#include <cstddef>
#include <memory>

#include "lib/httpserver/server.hpp"
#include "lib/mcpserver/server.hpp"

namespace mcpserver {

struct StreamableOptions {
  // Requests that run a handler (tool calls, resource reads, prompts) at once; one more is
  // answered "server busy" at once. 0 means no limit.
  std::size_t maxCalls = 256;
};

// Creates the Streamable HTTP transport for server: stateful sessions, answers to POST as
// server-sent events, the GET stream, DELETE, and the transport's guards (protocol
// revision header, body limit, Host check). Route it at one exact path.
//
// Handlers run on fibers on the I/O thread of the connection that carries the request, so a
// handler waiting on a store holds no thread; a request whose client has gone (cancelled,
// session deleted, connection dropped) before its handler started never starts.
std::shared_ptr<httpserver::Handler> NewStreamableHTTPHandler(Server& server,
                                                              StreamableOptions options = {});

inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

}  // namespace mcpserver
