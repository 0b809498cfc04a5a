/*
 * Builds raw HTTP/1.1 requests for one MCP session and sends them over a single RawConn, reading
 * each answer's head and then its body with the session's timeout. initialize captures the session
 * id from the server's answer, and every later exchange carries that id. Calls made before
 * initialize go without an id.
 */
#include "testutil/mcp_session.hpp"

namespace testutil {

// The version and client are pasted between JSON quotes as they are, so they must hold no quote or
// backslash.
std::string initializeRequest(std::string_view version, std::string_view client) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"(","capabilities":{},"clientInfo":{"name":")" +
         std::string(client) + R"(","version":"1"}}})";
}

McpSession::McpSession(std::uint16_t port, std::chrono::milliseconds timeout)
    : conn_(port), timeout_(timeout) {}

bool McpSession::exchange(std::string_view method, std::string_view path, std::string_view body,
                          RawResponse& out) {
  std::string req =
      std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // id_ stays empty until initialize has read it, so the initialize request itself goes without
  // the header.
  if (!id_.empty()) req += "Mcp-Session-Id: " + id_ + "\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  // Content-Length is sent even when it is 0, so the server knows where this request ends and the
  // kept-alive connection stays in step for the next one.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  if (!conn_.send(req)) return false;
  auto head = conn_.readHead(timeout_);
  if (!head) return false;
  out = std::move(*head);
  return conn_.readBody(out, timeout_);
}

bool McpSession::initialize(std::string_view client) {
  RawResponse r;
  if (!post(initializeRequest("2025-11-25", client), r)) return false;
  // The name is lowercase because readHead lowercases every header name it stores.
  id_ = r.header("mcp-session-id");
  // The notification is sent only when an id came back, and it reuses r, so r ends up holding the
  // notification's answer.
  return !id_.empty() && post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", r);
}

}  // namespace testutil
