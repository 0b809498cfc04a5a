#pragma once

#include <memory>

#include "lib/httpserver/server.hpp"
#include "lib/mcpserver/server.hpp"

namespace mcpserver {

// Creates the Streamable HTTP transport for server: stateful sessions, answers to POST as
// server-sent events, the GET stream, DELETE, and the transport's guards (protocol
// revision header, body limit, Host check). Route it at one exact path.
std::shared_ptr<httpserver::Handler> NewStreamableHTTPHandler(Server& server);

inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

}  // namespace mcpserver
