// JSON-RPC message bodies (one message or a batch) into the MCP server's methods, as the
// transport hands them over once it has parsed and classified them. Every answer is JSON, and
// a tool result carries its structured content also as the text of its one content block.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "fuzz/common.hpp"
#include "fuzz/mcp_fixture.hpp"

namespace {

using json = nlohmann::json;

void answer(const json& message, mcpserver::SessionState& session) {
  if (!message.is_object()) return;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return;
  const std::string& name = method->get_ref<const std::string&>();
  auto p = message.find("params");
  const json params = p == message.end() ? json(nullptr) : *p;

  const mcpserver::Server& server = fuzz::fixtureServer();
  mcpserver::Reply reply;
  if (name == "initialize") {
    std::string negotiated;
    reply = server.initialize(params, negotiated);
    if (reply) {
      bool served = false;
      for (const char* v : mcpserver::kSupportedVersions) served = served || negotiated == v;
      fuzz::check(served, "the negotiated revision is one the server serves", negotiated);
    }
  } else {
    std::stop_source stop;
    const mcpserver::CallContext ctx{stop.get_token(), session.id};
    reply = server.handle(session, name, params, ctx);
  }
  if (!reply) return;

  const json result = json::parse(*reply, nullptr, false);
  fuzz::check(!result.is_discarded() && result.is_object(), "a result is a JSON object", *reply);
  if (name != "tools/call") return;
  fuzz::check(result.contains("content") && result["content"].is_array() &&
                  result["content"].size() == 1 && result["content"][0]["text"].is_string(),
              "a tool result has one text block", *reply);
  if (result.contains("structuredContent")) {
    const json text = json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
    fuzz::check(text == result["structuredContent"], "the text block holds the structured content",
                *reply);
  } else {
    fuzz::check(result.value("isError", false), "a result without structured content is an error",
                *reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = fuzz::parseJSON(fuzz::text(data, size));
  if (!body) return 0;
  mcpserver::SessionState session;
  session.id = "0123456789abcdef0123456789abcdef";
  session.protocolVersion = "2025-06-18";
  if (body->is_array()) {
    for (const json& m : *body) answer(m, session);
  } else {
    answer(*body, session);
  }
  return 0;
}
