#pragma once

// JSON-RPC 2.0 framing, apart from what the messages mean: telling requests, notifications
// and answers apart, keying requests by id, writing answers and error bodies, and the nesting
// rule that bounds a message before it is parsed. It knows nothing of MCP or of HTTP; the MCP
// server and its transport are built on it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jsonrpc {

using json = nlohmann::json;

// The error codes JSON-RPC reserves; -32000 to -32099 are left to the server.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerError = -32000;

// An error answer.
struct Error {
  int code = 0;
  std::string message;
  std::optional<json> data;
};

// The result object of a request, already written as JSON text, or its error.
using Reply = std::expected<std::string, Error>;

struct Message {
  enum Kind { kRequest, kNotification, kResponse } kind;
  json id;  // null for a notification
  std::string method;
  json params;  // null when absent
};

// Messages nested deeper than this are refused before they are parsed: validating, quoting
// and writing values walk them recursively, and no client message needs more than a few
// levels.
inline constexpr std::size_t kMaxNesting = 512;

// How deeply arrays and objects nest in a JSON text (strings skipped). It reads text that is
// not JSON too, so it can run before the parser.
std::size_t nestingDepth(std::string_view text);

// A request id: a string or an integer.
bool validID(const json& id);

// What m is; nothing when it is no JSON-RPC 2.0 message. The params are moved out of m.
std::optional<Message> classify(json& m);

// A key that tells request ids apart with their JSON type: "1" and 1 are different requests.
std::string idKey(const json& id);

// Appends the answer to the request id: its result as it stands, or its error.
void appendResponse(std::string& out, const json& id, const Reply& reply);
std::string responseText(const json& id, const Reply& reply);

// The answer to a message that could not be read far enough to know its id.
std::string rpcErrorBody(int code, std::string_view message);

}  // namespace jsonrpc
