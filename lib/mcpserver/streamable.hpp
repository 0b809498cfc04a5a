#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "lib/httpserver/server.hpp"
#include "lib/mcpserver/server.hpp"

namespace mcpserver {

// Limits on the sessions of one Streamable HTTP handler. Sessions are ended the way DELETE
// ends them: later requests naming one get 404, and its requests still running are
// cancelled. No thread watches the clock: a session is looked at when a request names it,
// and the longest-idle ones when a session is created.
struct StreamableOptions {
  // A session that no request has named for this long is ended; 0 keeps sessions until
  // DELETE. A session with a request in flight is in use, not idle, and its idle time starts
  // when the last of those ends. An open GET stream, which carries nothing but keep-alives,
  // does not keep it in use: it ends with its session.
  std::chrono::nanoseconds sessionIdle = std::chrono::hours(8);
  // With this many sessions open, initialize ends the longest-idle one to make room; when
  // every one is in use it is refused with 503. 0 means no cap.
  std::size_t maxSessions = 10000;
  // The clock idle time is read from; empty means std::chrono::steady_clock::now. Tests
  // give their own.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Requests that run a handler (tool calls, resource reads, prompts) at once; one more is
  // answered "server busy" at once. 0 means no limit.
  std::size_t maxCalls = 256;
  // Of those, the most one session may have in flight, so that one client cannot take every
  // slot; one more is answered "server busy" at once. 0 means no share. Stateless mode has
  // no sessions to count by.
  std::size_t maxCallsPerSession = 64;
  // No sessions: every POST stands alone, so any replica behind a plain balancer can take
  // any request. initialize is answered without an Mcp-Session-Id and any header naming one
  // is ignored; other requests are served under the revision their MCP-Protocol-Version
  // header names (2025-03-26 when absent). GET and DELETE answer 405, and a call ends early
  // only when its client closes the connection, since a cancellation notification arrives
  // on another POST with nothing to tie it to the call. The session limits above go unused.
  bool stateless = false;
};

// Creates the Streamable HTTP transport for server: stateful sessions (or none, see
// StreamableOptions::stateless), answers to POST as server-sent events, the GET stream,
// DELETE, and the transport's guards (protocol revision header, body limit, Host check).
// Route it at one exact path.
//
// Handlers run on fibers on the I/O thread of the connection that carries the request, so a
// handler waiting on a store holds no thread; a request whose client has gone (cancelled,
// session deleted, connection dropped) before its handler started never starts.
std::shared_ptr<httpserver::Handler> NewStreamableHTTPHandler(Server& server,
                                                              StreamableOptions options = {});

// Ends the sessions of a handler made by NewStreamableHTTPHandler that have idled out, so that
// the count of open sessions is true between requests; for a metrics scrape.
void EndIdleSessions(httpserver::Handler& handler);

inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

}  // namespace mcpserver
