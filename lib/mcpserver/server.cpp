/*
 * Serves MCP requests for one server: ordered maps of tools by name, resources by URI and prompts
 * by name, and a fixed method table that dispatches each JSON-RPC method to a member function.
 * handle checks params and finds the method. For methods that run registered handlers it brackets
 * the work with the observer's callStarted and callEnded. A tool call validates its arguments
 * against the input schema, then runs either a raw handler, whose output is validated and
 * serialised, or a text handler, whose output is used as given. That text is then framed as
 * content plus structuredContent. The three list methods share one pager whose cursor is the
 * base64 of the last key sent.
 */
#include "lib/mcpserver/server.hpp"

#include <algorithm>

#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/jsonschema/validate.hpp"
#include "lib/record/text.hpp"

namespace mcpserver {
namespace {

// Entries per list page: 2500 tools come back as pages of 1000, 1000 and 500, and only the first
// two carry nextCursor.
constexpr std::size_t kPageSize = 1000;

RpcError invalidParams(std::string message) {
  return RpcError{jsonrpc::kInvalidParams, std::move(message), {}};
}

// Standard base64 with '=' padding, where every 3 input bytes become 4 characters. For a 2-byte
// input the loop does not run (0 + 2 < 2 is false); the tail emits three characters and one '='.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(in[i]) << 16) |
                   (static_cast<unsigned char>(in[i + 1]) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < in.size()) {
    auto n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decoding stops at the first '=' and ignores the rest, and any character outside the alphabet
// rejects the whole input. Fewer than 8 leftover bits are dropped, so an unpadded input still
// yields its whole bytes.
std::optional<std::string> unbase64(std::string_view in) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    // Only the low bits + 8 bits of buf are read below, and unsigned shifts wrap, so buf can keep
    // shifting for any input length.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// Pages a name-ordered registry: the cursor is the last key of the previous page.
template <class Map, class Fn>
Reply listPage(const Map& items, const json& params, std::string_view member, Fn&& describe) {
  auto it = items.begin();
  // A missing or null cursor starts at the first entry. A cursor that is not a string, is not
  // base64, or decodes to an empty key is refused as invalid params.
  if (params.is_object() && params.contains("cursor") && !params["cursor"].is_null()) {
    const auto& c = params["cursor"];
    std::optional<std::string> after;
    if (c.is_string()) after = unbase64(c.get_ref<const std::string&>());
    if (!after || after->empty()) return std::unexpected(invalidParams("invalid cursor"));
    // Resumes at the first key strictly greater than the last one sent, so paging follows key
    // order rather than positions.
    it = items.upper_bound(*after);
  }
  ojson list = ojson::array();
  std::string last;
  std::size_t n = 0;
  for (; it != items.end() && n < kPageSize; ++it, ++n) {
    list.push_back(describe(it->second));
    last = it->first;
  }
  ojson result = ojson::object();
  result[std::string(member)] = std::move(list);
  // nextCursor appears only if entries remain after a full page; a registry of exactly 1000 gives
  // one page with no cursor.
  if (it != items.end()) result["nextCursor"] = base64(last);
  return record::writeJSON(result);
}

// A missing key, an explicit null and non-object params all give nullptr, so callers treat them
// alike.
const json* member(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

// A tool error is a successful JSON-RPC result with isError true, not an RPC error, so the client
// reads the text as the tool's output.
std::string toolErrorResult(std::string_view text) {
  std::string out = R"({"content":[{"text":)";
  record::appendJSONString(out, text);
  out += R"(,"type":"text"}],"isError":true})";
  return out;
}

// The result of a call whose output text is text: the text as a content block and, as it
// stands, as the structured content.
std::string toolResult(std::string text) {
  static constexpr std::string_view kHead = R"({"content":[{"text":)";
  static constexpr std::string_view kMiddle = R"(,"type":"text"}],"structuredContent":)";
  std::string result;
  // The escaped copy is a little longer than the text: reserve once for both copies.
  result.reserve(kHead.size() + kMiddle.size() + text.size() * 2 + text.size() / 8 + 16);
  result += kHead;
  record::appendJSONString(result, text);
  result += kMiddle;
  // The raw text is inserted unescaped as structuredContent, so it has to be one JSON value.
  // invokeTool passes either serialised handler output or a text handler's return.
  result += text;
  result += '}';
  return result;
}

// With rpc set the failure becomes a JSON-RPC error with code 0; otherwise its text becomes a tool
// error result.
Reply failedCall(const ToolFailure& failure) {
  if (failure.rpc) return std::unexpected(RpcError{0, failure.text, {}});
  return toolErrorResult(failure.text);
}

}  // namespace

// A bad registration ends the process: the message is written to stderr and flushed, and _Exit(2)
// leaves without running destructors or atexit handlers.
[[noreturn]] void failRegistration(std::string_view tool, std::string_view reason) {
  std::string msg = "AddTool: tool " + base::quote(tool) + ": " + std::string(reason);
  std::fprintf(stderr, "panic: %s\n", msg.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

Server::Server(Implementation impl, record::SchemaOptions inputs)
    : impl_(std::move(impl)), inputs_(inputs) {}

void Server::addRawTool(ToolInfo info, ojson inputSchema, ojson outputSchema,
                        RawToolHandler handler) {
  addTool(std::move(info), std::move(inputSchema), std::move(outputSchema), std::move(handler),
          nullptr);
}

void Server::addTextTool(ToolInfo info, ojson inputSchema, ojson outputSchema,
                         TextToolHandler handler) {
  addTool(std::move(info), std::move(inputSchema), std::move(outputSchema), nullptr,
          std::move(handler));
}

// The two public entry points each pass exactly one of handler and text; invokeTool runs text
// whenever it is set.
void Server::addTool(ToolInfo info, ojson inputSchema, ojson outputSchema, RawToolHandler handler,
                     TextToolHandler text) {
  auto isObjectSchema = [](const ojson& s) {
    return s.is_object() && s.contains("type") && s["type"] == "object";
  };
  if (!isObjectSchema(inputSchema))
    failRegistration(info.name, "input schema must have type \"object\"");
  if (!isObjectSchema(outputSchema))
    failRegistration(info.name, "output schema must have type \"object\"");
  std::string name = info.name;
  // With an observer already set, the tool gets its stats now; tools added earlier get theirs in
  // setObserver.
  const ToolObserver* stats = observer_ ? observer_->toolAdded(name) : nullptr;
  // A second tool with the same name replaces the first, along with its schemas and stats.
  tools_.insert_or_assign(std::move(name),
                          Tool{std::move(info), std::move(inputSchema), std::move(outputSchema),
                               std::move(handler), std::move(text), stats});
}

void Server::setObserver(std::shared_ptr<Observer> observer) {
  observer_ = std::move(observer);
  // Every call re-asks the observer for the unknown-tool entry and for each registered tool, so
  // setting, replacing or clearing the observer reaches tools added before it.
  unknownTool_ = observer_ ? observer_->toolAdded("") : nullptr;
  for (auto& [name, tool] : tools_) tool.stats = observer_ ? observer_->toolAdded(name) : nullptr;
}

void Server::addResource(Resource resource, ResourceHandler handler) {
  std::string uri = resource.uri;
  resources_.insert_or_assign(std::move(uri),
                              ResourceEntry{std::move(resource), std::move(handler)});
}

void Server::addPrompt(Prompt prompt, PromptHandler handler) {
  std::string name = prompt.name;
  prompts_.insert_or_assign(std::move(name), PromptEntry{std::move(prompt), std::move(handler)});
}

// Any version string is accepted. One not in kSupportedVersions is answered with kLatestVersion,
// and the chosen revision is written into negotiated for the caller.
Reply Server::initialize(const json& params, std::string& negotiated) const {
  const json* pv = member(params, "protocolVersion");
  if (!pv || !pv->is_string())
    return std::unexpected(invalidParams("invalid params: protocolVersion must be a string"));
  const auto& asked = pv->get_ref<const std::string&>();
  negotiated = std::string(kLatestVersion);
  for (const char* v : kSupportedVersions)
    if (asked == v) negotiated = asked;
  ojson result = ojson::object();
  result["capabilities"] = ojson::parse(
      R"({"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true},"tools":{"listChanged":true}})");
  result["protocolVersion"] = negotiated;
  result["serverInfo"] = ojson{{"name", impl_.name}, {"version", impl_.version}};
  return record::writeJSON(result);
}

// What each method is answered by, and whether it runs a registered handler: such a request
// may wait on a store, so it is served off the connection's own thread and counted as a call.
const Server::Method* Server::findMethod(std::string_view name) {
  // Entries without a third value run no handler. Lookup is a linear scan of the ten names, and
  // static storage keeps the returned pointer valid.
  static constexpr Method kMethods[] = {
      {"ping", &Server::ping},
      {"tools/list", &Server::listTools},
      {"resources/list", &Server::listResources},
      {"tools/call", &Server::callTool, true},
      {"resources/read", &Server::readResource, true},
      {"prompts/get", &Server::getPrompt, true},
      {"resources/templates/list", &Server::listResourceTemplates},
      {"prompts/list", &Server::listPrompts},
      {"logging/setLevel", &Server::setLogLevel},
      {"initialize", &Server::initializeAgain},
  };
  for (const Method& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

bool Server::answersInline(std::string_view method) {
  const Method* m = findMethod(method);
  // Unknown methods also count as inline, since handle answers them with method not found without
  // running anything.
  return !m || !m->runsHandler;
}

Reply Server::handle(SessionState& session, std::string_view method, const json& params,
                     const CallContext& ctx) const {
  // Null params are allowed as absent. Any other non-object is refused before the method lookup,
  // so an unknown method sent array params gets invalid params, not method not found.
  if (!params.is_null() && !params.is_object())
    return std::unexpected(invalidParams("invalid params: params must be an object"));
  const Method* m = findMethod(method);
  if (!m)
    return std::unexpected(
        RpcError{jsonrpc::kMethodNotFound, "method not found: " + base::clipArg(method), {}});
  // Inline methods skip the observer, so ping or a list never changes the running count.
  if (!m->runsHandler) return (this->*m->answer)(session, params, ctx);
  if (observer_) observer_->callStarted();
  // A handler that throws is answered by the transport; the count must come down anyway.
  struct ended {
    const Observer* o;
    ~ended() {
      if (o) o->callEnded();
    }
  } guard{observer_.get()};
  return (this->*m->answer)(session, params, ctx);
}

Reply Server::ping(SessionState&, const json&, const CallContext&) const {
  return std::string("{}");
}

Reply Server::listResourceTemplates(SessionState&, const json&, const CallContext&) const {
  return std::string(R"({"resourceTemplates":[]})");
}

// The level must be one of these eight names exactly, case included. It is stored under the
// session's mutex.
Reply Server::setLogLevel(SessionState& session, const json& params, const CallContext&) const {
  static constexpr std::string_view kLevels[] = {"debug", "info",     "notice", "warning",
                                                 "error", "critical", "alert",  "emergency"};
  const json* level = member(params, "level");
  if (!level || !level->is_string() ||
      std::find(std::begin(kLevels), std::end(kLevels), level->get_ref<const std::string&>()) ==
          std::end(kLevels))
    return std::unexpected(invalidParams("invalid params: unknown logging level"));
  std::lock_guard lock(session.mu);
  session.logLevel = level->get<std::string>();
  return std::string("{}");
}

// initialize is answered by the transport before a session exists; within one it is refused.
Reply Server::initializeAgain(SessionState&, const json&, const CallContext&) const {
  return std::unexpected(RpcError{jsonrpc::kInvalidRequest, "session already initialized", {}});
}

Reply Server::listTools(SessionState&, const json& params, const CallContext&) const {
  // Tools come out in name order. title and annotations are written only when set, while
  // description and both schemas are always present.
  return listPage(tools_, params, "tools", [](const Tool& t) {
    ojson o = ojson::object();
    o["name"] = t.info.name;
    if (!t.info.title.empty()) o["title"] = t.info.title;
    o["description"] = t.info.description;
    o["inputSchema"] = t.inputSchema;
    o["outputSchema"] = t.outputSchema;
    if (t.info.annotations) {
      // Older revisions read the title from the annotations.
      ojson a = ojson::object();
      if (!t.info.title.empty()) a["title"] = t.info.title;
      const ToolAnnotations& h = *t.info.annotations;
      if (h.readOnlyHint) a["readOnlyHint"] = *h.readOnlyHint;
      if (h.destructiveHint) a["destructiveHint"] = *h.destructiveHint;
      if (h.idempotentHint) a["idempotentHint"] = *h.idempotentHint;
      if (h.openWorldHint) a["openWorldHint"] = *h.openWorldHint;
      o["annotations"] = std::move(a);
    }
    return o;
  });
}

Reply Server::listResources(SessionState&, const json& params, const CallContext&) const {
  return listPage(resources_, params, "resources", [](const ResourceEntry& r) {
    ojson o = ojson::object();
    o["uri"] = r.resource.uri;
    o["name"] = r.resource.name;
    if (!r.resource.description.empty()) o["description"] = r.resource.description;
    if (!r.resource.mimeType.empty()) o["mimeType"] = r.resource.mimeType;
    return o;
  });
}

Reply Server::listPrompts(SessionState&, const json& params, const CallContext&) const {
  return listPage(prompts_, params, "prompts", [](const PromptEntry& p) {
    ojson o = ojson::object();
    o["name"] = p.prompt.name;
    if (!p.prompt.description.empty()) o["description"] = p.prompt.description;
    return o;
  });
}

Reply Server::callTool(SessionState&, const json& params, const CallContext& ctx) const {
  const json* name = member(params, "name");
  auto it =
      name && name->is_string() ? tools_.find(name->get_ref<const std::string&>()) : tools_.end();
  // Both a missing name and an unknown name report a protocol error to the unknown-tool entry
  // before the error reply is built.
  if (it == tools_.end()) {
    if (unknownTool_) unknownTool_->called(CallOutcome::ProtocolError, {});
    if (!name || !name->is_string())
      return std::unexpected(invalidParams("invalid params: name must be a string"));
    return std::unexpected(
        invalidParams("unknown tool " + base::quoteArg(name->get_ref<const std::string&>())));
  }
  const Tool& tool = it->second;
  bool toolError = false;
  // A tool with no stats is called without the timing record.
  if (!tool.stats) return invokeTool(tool, params, ctx, toolError);
  // Counted however the call ends; a handler that throws counts as a protocol error, which
  // is how the transport answers it.
  struct record {
    const ToolObserver& stats;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // The outcome starts as ProtocolError, so if invokeTool throws, the destructor records that
    // outcome during unwinding.
    CallOutcome outcome = CallOutcome::ProtocolError;
    ~record() { stats.called(outcome, std::chrono::steady_clock::now() - started); }
  } rec{*tool.stats};
  Reply reply = invokeTool(tool, params, ctx, toolError);
  // A stop request wins: even a successful reply is counted Cancelled. Without one, an RPC error
  // reply keeps ProtocolError, and a result splits on toolError.
  if (ctx.stop.stop_requested())
    rec.outcome = CallOutcome::Cancelled;
  else if (reply)
    rec.outcome = toolError ? CallOutcome::ToolError : CallOutcome::Ok;
  return reply;
}

Reply Server::invokeTool(const Tool& tool, const json& params, const CallContext& ctx,
                         bool& toolError) const {
  // Missing or null arguments are validated and passed on as an empty object.
  static const json kEmpty = json::object();
  const json* args = member(params, "arguments");
  if (!args) args = &kEmpty;
  // An input schema failure is a tool error result, not an RPC error, and sets toolError so it is
  // counted as ToolError.
  if (auto ok = jsonschema::validate(tool.inputSchema, *args); !ok) {
    toolError = true;
    return toolErrorResult("validating \"arguments\": " + ok.error().text);
  }
  std::string text;
  if (tool.text) {
    auto out = tool.text(ctx, *args);
    if (!out) {
      toolError = true;
      return failedCall(out.error());
    }
    text = std::move(*out);
  } else {
    auto out = tool.handler(ctx, *args);
    if (!out) {
      toolError = true;
      return failedCall(out.error());
    }
    // An output schema failure is an RPC error with code 0 and leaves toolError false, so callTool
    // counts it as ProtocolError.
    if (auto ok = jsonschema::validate(tool.outputSchema, *out); !ok)
      return std::unexpected(RpcError{0, "validating tool output: " + ok.error().text, {}});
    text = record::writeJSON(*out);
  }
  // Escaping and copying tens of megabytes would hold the connection's event loop for tens
  // of milliseconds: a large result is framed on the offload pool, and freed there too.
  const bool heavy = text.size() >= fiber::kHeavyBytes;
  return fiber::offloadIf(heavy, [&] { return toolResult(std::move(text)); });
}

Reply Server::readResource(SessionState&, const json& params, const CallContext& ctx) const {
  const json* uri = member(params, "uri");
  if (!uri || !uri->is_string())
    return std::unexpected(invalidParams("invalid params: uri must be a string"));
  const auto& asked = uri->get_ref<const std::string&>();
  auto it = resources_.find(asked);
  // The unknown URI is returned in the error data, clipped by clipArg when it is longer than
  // kArgQuoteBytes.
  if (it == resources_.end())
    return std::unexpected(
        // As every other name a client made up: a long one is shown in part.
        RpcError{
            jsonrpc::kInvalidParams, "Resource not found",
            json{{"uri", asked.size() <= base::kArgQuoteBytes ? asked : base::clipArg(asked)}}});
  auto got = it->second.handler(ctx, asked);
  if (!got) return std::unexpected(RpcError{0, got.error().text, {}});
  json contents = json::array();
  // Each entry falls back to the resource's registered uri and mimeType when the handler leaves
  // them empty.
  for (auto& c : *got) {
    contents.push_back(
        json{{"uri", c.uri.empty() ? it->second.resource.uri : c.uri},
             {"mimeType", c.mimeType.empty() ? it->second.resource.mimeType : c.mimeType},
             {"text", std::move(c.text)}});
  }
  return record::writeJSON(json{{"contents", std::move(contents)}});
}

Reply Server::getPrompt(SessionState&, const json& params, const CallContext& ctx) const {
  const json* name = member(params, "name");
  if (!name || !name->is_string())
    return std::unexpected(invalidParams("invalid params: name must be a string"));
  auto it = prompts_.find(name->get_ref<const std::string&>());
  if (it == prompts_.end())
    return std::unexpected(
        invalidParams("unknown prompt " + base::quoteArg(name->get_ref<const std::string&>())));
  std::map<std::string, std::string> args;
  // Only string-valued arguments reach the handler. Other values, and non-object arguments, are
  // dropped without error.
  if (const json* a = member(params, "arguments"); a && a->is_object()) {
    for (auto e = a->begin(); e != a->end(); ++e)
      if (e->is_string()) args[e.key()] = e->get<std::string>();
  }
  auto got = it->second.handler(ctx, args);
  // A handler failure becomes an RPC error with code 0, the same as a failing resource handler.
  if (!got) return std::unexpected(RpcError{0, got.error().text, {}});
  json messages = json::array();
  for (auto& m : got->messages)
    messages.push_back(
        json{{"role", m.role}, {"content", json{{"type", "text"}, {"text", std::move(m.text)}}}});
  json result{{"messages", std::move(messages)}};
  // description is added only when the handler returns a non-empty one.
  if (!got->description.empty()) result["description"] = got->description;
  return record::writeJSON(result);
}

}  // namespace mcpserver
