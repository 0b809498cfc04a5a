#pragma once

// An MCP client over Streamable HTTP on one kept-alive loopback connection, writing each
// request byte by byte as a client sends it: for tests and benchmarks that drive the server's
// HTTP front rather than its handlers.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testutil/raw_http.hpp"

namespace testutil {

// The body of an initialize request asking for protocol revision version.
std::string initializeRequest(std::string_view version = "2025-11-25",
                              std::string_view client = "t");

class McpSession {
 public:
  explicit McpSession(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends one request and reads the whole answer into out; false when the exchange failed
  // (whatever the status). The session's id goes along once there is one; a body goes as JSON
  // with the Accept header of a Streamable HTTP client.
  bool exchange(std::string_view method, std::string_view path, std::string_view body,
                RawResponse& out);
  bool post(std::string_view body, RawResponse& out) { return exchange("POST", "/mcp", body, out); }

  // Opens the session as a client does: initialize, then notifications/initialized. False when
  // either exchange fails or the server gave no session id.
  bool initialize(std::string_view client = "bench");

  const std::string& id() const { return id_; }

 private:
  RawConn conn_;
  std::chrono::milliseconds timeout_;
  std::string id_;
};

}  // namespace testutil
