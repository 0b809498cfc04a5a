/*
 * Implements the JSON-RPC helpers declared in the header. A depth scan reads raw text before it is
 * parsed. A parsed object is classified as a request, a notification or an answer. Ids get keys
 * tagged with their JSON type. Answer and error text is built by appending to one string: ids,
 * messages and data go through record's JSON writers, and a result is inserted as the text it
 * already is.
 */
#include "lib/jsonrpc/jsonrpc.hpp"

#include <algorithm>

#include "lib/record/text.hpp"

namespace jsonrpc {

std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool validID(const json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

std::optional<Message> classify(json& m) {
  if (!m.is_object()) return std::nullopt;
  auto v = m.find("jsonrpc");
  if (v == m.end() || *v != "2.0") return std::nullopt;
  auto id = m.find("id");
  auto method = m.find("method");
  if (method != m.end()) {
    if (!method->is_string()) return std::nullopt;
    Message msg{Message::kNotification, nullptr, method->get<std::string>(), nullptr};
    // The params are moved out of m, so the caller must not rely on m's params after this call.
    if (auto p = m.find("params"); p != m.end()) msg.params = std::move(*p);
    if (id != m.end()) {
      if (!validID(*id)) return std::nullopt;
      msg.kind = Message::kRequest;
      msg.id = *id;
    }
    return msg;
  }
  // An object with an id and a result or error, but no method, is an answer. Its id is not checked
  // with validID. Because the method branch above returns first, an object with both a method and
  // a result is taken as a request or notification.
  if (id != m.end() && (m.contains("result") || m.contains("error")))
    return Message{Message::kResponse, *id, {}, nullptr};
  return std::nullopt;
}

std::string idKey(const json& id) {
  // The one-letter prefix keeps types apart. The string "1" keys as s1 and the integer 1 as i1, so
  // the two never collide.
  if (id.is_string()) return "s" + id.get<std::string>();
  std::string key = "i";
  record::appendJSON(key, id);
  return key;
}

void appendResponse(std::string& out, const json& id, const Reply& reply) {
  out += R"({"jsonrpc":"2.0","id":)";
  record::appendJSON(out, id);
  if (reply) {
    out += R"(,"result":)";
    out += *reply;
  } else {
    out += R"(,"error":{"code":)";
    out += std::to_string(reply.error().code);
    out += R"(,"message":)";
    record::appendJSONString(out, reply.error().message);
    if (reply.error().data) {
      out += R"(,"data":)";
      record::appendJSON(out, *reply.error().data);
    }
    out += '}';
  }
  out += '}';
}

std::string responseText(const json& id, const Reply& reply) {
  std::string out;
  appendResponse(out, id, reply);
  return out;
}

std::string rpcErrorBody(int code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":null,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  record::appendJSONString(out, message);
  out += "}}";
  return out;
}

}  // namespace jsonrpc
