#pragma once

#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/jsonrpc/jsonrpc.hpp"
#include "lib/record/record.hpp"

namespace mcpserver {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct Implementation {
  std::string name;
  std::string version;
};

// What a handler knows of the request it serves. stop is requested when the client
// cancels the request, ends its session or drops the connection that carries the answer;
// pass it to every outgoing call so that they end early.
struct CallContext {
  std::stop_token stop;
  std::string_view sessionID;
};

// A JSON-RPC error answer, and the result object of a request (already written as JSON
// text) or its error.
using RpcError = jsonrpc::Error;
using Reply = jsonrpc::Reply;

// Hints a client may show or use to decide whether a call needs the user's consent; members
// left unset are not sent.
struct ToolAnnotations {
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
};

// A tool that only reads, and only from the systems the server was set up with (a closed
// world, unlike a web search).
inline constexpr ToolAnnotations kReadOnlyTool{.readOnlyHint = true, .openWorldHint = false};

struct ToolInfo {
  std::string name;
  std::string title;  // a name for people; not sent when empty
  std::optional<ToolAnnotations> annotations;
  std::string description;
  // Used as it stands instead of the schema derived from the output record.
  std::optional<ojson> outputSchema;
};

// How a tool call failed: a tool error (a result flagged isError) or a JSON-RPC error.
struct ToolFailure {
  bool rpc = false;
  std::string text;
};

template <class In, class Out>
using ToolHandlerFor = std::function<base::Result<Out>(const CallContext&, const In&)>;

// Receives validated arguments and returns the encoded output record.
using RawToolHandler =
    std::function<std::expected<json, ToolFailure>(const CallContext&, const json& arguments)>;

// Receives validated arguments and returns the output as finished JSON text: compact, keys
// ascending at every depth, strings escaped as writeJSON does, and satisfying the output
// schema by construction, since the server writes it out as it stands without checking it.
using TextToolHandler = std::function<std::expected<std::string, ToolFailure>(
    const CallContext&, const json& arguments)>;

struct Resource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mimeType;
};

struct ResourceContents {
  std::string uri;       // empty: the registered resource's
  std::string mimeType;  // empty: the registered resource's
  std::string text;
};

using ResourceHandler = std::function<base::Result<std::vector<ResourceContents>>(
    const CallContext&, const std::string& uri)>;

struct Prompt {
  std::string name;
  std::string description;
};

struct PromptMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
};

struct PromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};

using PromptHandler = std::function<base::Result<PromptResult>(
    const CallContext&, const std::map<std::string, std::string>& arguments)>;

// Session-scoped protocol state that the methods read or write.
struct SessionState {
  std::string id;
  std::string protocolVersion;
  std::mutex mu;
  std::string logLevel;  // set by logging/setLevel; guarded by mu
};

// How a tool call ended, for an Observer.
enum class CallOutcome {
  Ok,
  ToolError,      // answered with a result flagged isError (bad arguments, a failed store call)
  ProtocolError,  // answered with a JSON-RPC error (unknown tool, bad params, bad output)
  Cancelled,      // the client cancelled it, ended its session or went away
};

// Counts the calls of one tool; made once per tool, so a call costs no lookup.
class ToolObserver {
 public:
  virtual ~ToolObserver() = default;
  virtual void called(CallOutcome outcome, std::chrono::steady_clock::duration took) const = 0;
};

// Sees the server at work, for its own metrics. Its methods are called from every I/O thread
// at once and must be quick.
class Observer {
 public:
  virtual ~Observer() = default;
  // Once per registered tool, and once with "" for calls that name no registered tool. What
  // it returns must live as long as the observer.
  virtual const ToolObserver* toolAdded(std::string_view name) = 0;
  // A request that runs a handler (a tool call, resource read or prompt) starts or ends.
  virtual void callStarted() const = 0;
  virtual void callEnded() const = 0;
  // A session is opened or ended (by DELETE, idling out or making room).
  virtual void sessionOpened() const = 0;
  virtual void sessionClosed() const = 0;
};

inline constexpr const char* kSupportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                     "2024-11-05"};
inline constexpr std::string_view kLatestVersion = "2025-11-25";

// Server holds the tools, resources and prompts of one MCP server and answers the
// protocol's methods, independent of any transport. Everything is registered before
// serving starts; afterwards the registries are only read and the methods may be called
// from many threads at once.
class Server {
 public:
  // inputs: how the input schemas of the tools added with AddTool are derived, among them the
  // bound on the strings of their bounded members (record::bounded), which every call's
  // arguments are then checked against.
  explicit Server(Implementation impl, record::SchemaOptions inputs = {});

  // Registers a tool under already derived schemas; a second registration of a name
  // replaces the first. Schemas whose root is not an object cannot be served: that ends
  // the process with "AddTool: tool %q: %v", since it is a fault of the program.
  void addRawTool(ToolInfo info, ojson inputSchema, ojson outputSchema, RawToolHandler handler);
  // The same for a tool that writes its own output text. For large results this saves the
  // JSON value, its check and its writing, which cost far more than the text itself.
  void addTextTool(ToolInfo info, ojson inputSchema, ojson outputSchema, TextToolHandler handler);
  void addResource(Resource resource, ResourceHandler handler);
  void addPrompt(Prompt prompt, PromptHandler handler);

  // initialize: negotiates the revision (into negotiated) and returns the result.
  Reply initialize(const json& params, std::string& negotiated) const;

  // True for methods cheap enough to answer on the connection's own thread; the others
  // run a registered handler and may wait on a store.
  static bool answersInline(std::string_view method);

  // Any method other than initialize.
  Reply handle(SessionState& session, std::string_view method, const json& params,
               const CallContext& ctx) const;

  const Implementation& implementation() const { return impl_; }
  const record::SchemaOptions& inputSchemaOptions() const { return inputs_; }

  // Sets the observer; tools added before and after are all seen. Set it before the
  // transport is made (NewStreamableHTTPHandler), which takes it for its sessions.
  void setObserver(std::shared_ptr<Observer> observer);
  const std::shared_ptr<Observer>& observer() const { return observer_; }

 private:
  struct Tool {
    ToolInfo info;
    ojson inputSchema;
    ojson outputSchema;
    RawToolHandler handler;  // set for a tool whose output is a JSON value
    TextToolHandler text;    // set for a tool that writes its own output text
    const ToolObserver* stats = nullptr;
  };
  struct ResourceEntry {
    Resource resource;
    ResourceHandler handler;
  };
  struct PromptEntry {
    Prompt prompt;
    PromptHandler handler;
  };

  void addTool(ToolInfo info, ojson inputSchema, ojson outputSchema, RawToolHandler handler,
               TextToolHandler text);
  // A method the server answers: what answers it, and whether it runs a registered handler
  // (a tool, resource or prompt), which may wait on a store and is counted as a call.
  struct Method {
    std::string_view name;
    Reply (Server::*answer)(SessionState&, const json& params, const CallContext&) const;
    bool runsHandler = false;
  };
  static const Method* findMethod(std::string_view name);

  Reply ping(SessionState&, const json& params, const CallContext&) const;
  Reply callTool(SessionState&, const json& params, const CallContext& ctx) const;
  Reply invokeTool(const Tool& tool, const json& params, const CallContext& ctx,
                   bool& toolError) const;
  Reply listTools(SessionState&, const json& params, const CallContext&) const;
  Reply listResources(SessionState&, const json& params, const CallContext&) const;
  Reply listResourceTemplates(SessionState&, const json& params, const CallContext&) const;
  Reply listPrompts(SessionState&, const json& params, const CallContext&) const;
  Reply readResource(SessionState&, const json& params, const CallContext& ctx) const;
  Reply getPrompt(SessionState&, const json& params, const CallContext& ctx) const;
  Reply setLogLevel(SessionState& session, const json& params, const CallContext&) const;
  Reply initializeAgain(SessionState&, const json& params, const CallContext&) const;

  Implementation impl_;
  record::SchemaOptions inputs_;
  std::map<std::string, Tool, std::less<>> tools_;
  std::map<std::string, ResourceEntry, std::less<>> resources_;
  std::map<std::string, PromptEntry, std::less<>> prompts_;
  std::shared_ptr<Observer> observer_;
  const ToolObserver* unknownTool_ = nullptr;
};

[[noreturn]] void failRegistration(std::string_view tool, std::string_view reason);

// Whether a result is large enough to be encoded off the event loop. A tool whose results can
// run to megabytes says so with a function heavyResult(const Out&) -> bool beside its Out,
// found by argument-dependent lookup; results of other tools are encoded in place.
template <class Out>
bool heavyToEncode(const Out& out) {
  if constexpr (requires {
                  { heavyResult(out) } -> std::convertible_to<bool>;
                })
    return heavyResult(out);
  else
    return false;
}

// A result that writes its own text says so with a function writeResultText(const Out&) ->
// std::string beside its Out, found by argument-dependent lookup, and its tool gives the output
// schema in ToolInfo::outputSchema. The text must be what TextToolHandler asks for (compact, keys
// ascending, satisfying the schema): it is sent as it stands, unchecked. For results a record
// cannot hold well (trees of any depth) or that are too large to go through one.
template <class Out>
concept WritesOwnText = requires(const Out& out) {
  { writeResultText(out) } -> std::convertible_to<std::string>;
};

template <class Out>
concept ToolResult = record::Record<Out> || WritesOwnText<Out>;

// Decodes the arguments into In, runs the handler and encodes its Out with encode (a JSON
// value, or text).
template <record::Record In, ToolResult Out, class Encoded, class Encode>
std::expected<Encoded, ToolFailure> runTool(const ToolHandlerFor<In, Out>& handler,
                                            const CallContext& ctx, const json& arguments,
                                            Encode encode) {
  auto in = record::decode<In>(arguments);
  if (!in) return std::unexpected(ToolFailure{false, in.error().text});
  auto out = handler(ctx, *in);
  if (!out) return std::unexpected(ToolFailure{false, out.error().text});
  // A heavy result is encoded, and freed, on the offload pool.
  base::Result<Encoded> encoded = fiber::offloadIf(heavyToEncode(*out), [&] {
    const Out done = std::move(*out);
    return encode(done);
  });
  if (!encoded)
    return std::unexpected(ToolFailure{true, "marshaling output: " + encoded.error().text});
  return std::move(*encoded);
}

// Registers a tool whose arguments are the record In and whose result is Out: a record, or a
// result that writes its own text (WritesOwnText). The input schema is derived once here, under
// the server's input schema options, and every call validates (so a bounded string longer than
// the bound is a tool error naming the argument), decodes, runs the handler, then encodes the
// result.
//   - A record under the derived output schema is written straight to text: the schema and the
//     writer come from the same field table, so the text satisfies the schema and checking it
//     again would find nothing.
//   - A record under an explicit schema goes through a JSON value and is checked against it.
//   - A result that writes its own text is sent under its explicit schema as it wrote it.
template <record::Record In, ToolResult Out>
void AddTool(Server& server, ToolInfo info, ToolHandlerFor<In, Out> handler) {
  ojson input = record::schemaFor<In>(server.inputSchemaOptions());
  if constexpr (WritesOwnText<Out>) {
    if (!info.outputSchema)
      failRegistration(info.name, "a result that writes its own text needs an output schema");
    ojson output = *info.outputSchema;
    server.addTextTool(std::move(info), std::move(input), std::move(output),
                       [h = std::move(handler)](const CallContext& ctx, const json& arguments) {
                         return runTool<In, Out, std::string>(
                             h, ctx, arguments, [](const Out& out) -> base::Result<std::string> {
                               return writeResultText(out);
                             });
                       });
  } else {
    if (!info.outputSchema) {
      ojson output = record::schemaFor<Out>();
      server.addTextTool(std::move(info), std::move(input), std::move(output),
                         [h = std::move(handler)](const CallContext& ctx, const json& arguments) {
                           return runTool<In, Out, std::string>(h, ctx, arguments,
                                                                record::encodeText<Out>);
                         });
      return;
    }
    ojson output = *info.outputSchema;
    server.addRawTool(std::move(info), std::move(input), std::move(output),
                      [h = std::move(handler)](const CallContext& ctx, const json& arguments) {
                        return runTool<In, Out, json>(h, ctx, arguments, record::encode<Out>);
                      });
  }
}

}  // namespace mcpserver
