/*
 * Window nests inside EchoArgs both as an optional member and as a vector element, and each
 * record's fields() tuple ties its members to wire names. fixtureServer builds a single server on
 * first use and registers echo under two tool names that differ only in their output schema. It
 * also adds a resource whose answer depends only on the URI asked for, and a prompt that fails
 * when asked to.
 */
#pragma once

// An MCP server for the fuzz targets that speak the protocol: two tools whose records use every
// kind of member (one answering through the text writer, one through a JSON value checked
// against an explicit schema), a resource and a prompt. Handlers answer at once from their
// arguments, so a run never waits on anything.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/mcpserver/server.hpp"
#include "lib/record/record.hpp"

namespace fuzz {

// A nested record in which start is the only member declared with field rather than omitEmpty.
struct Window {
  static constexpr std::string_view kName = "Window";
  std::string Start;
  std::optional<std::string> End;

  static constexpr auto fields() {
    return std::tuple{record::field("start", &Window::Start),
                      record::omitEmpty("end", &Window::End)};
  }
};

// EchoArgs is both the input and the output record of both tools, so whatever decodes as arguments
// is what the tool result encodes.
struct EchoArgs {
  static constexpr std::string_view kName = "EchoArgs";
  std::string Text;
  std::optional<std::string> When;
  std::int64_t Limit = 0;
  std::uint32_t Count = 0;
  double Ratio = 0;
  float Scale = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::optional<Window> Range;
  std::vector<Window> Windows;
  std::map<std::string, std::vector<std::int64_t>> Series;
  std::optional<std::vector<std::string>> Names;
  nlohmann::json Extra;

  static constexpr auto fields() {
    using record::field, record::omitEmpty;
    using E = EchoArgs;
    // This is the only member given a description. The value it quotes is matched exactly and
    // case-sensitively by echo.
    return std::tuple{field("text", &E::Text, "Text to echo; \"fail\" fails the call"),
                      omitEmpty("when", &E::When),
                      omitEmpty("limit", &E::Limit),
                      omitEmpty("count", &E::Count),
                      omitEmpty("ratio", &E::Ratio),
                      omitEmpty("scale", &E::Scale),
                      omitEmpty("flag", &E::Flag),
                      omitEmpty("tags", &E::Tags),
                      omitEmpty("labels", &E::Labels),
                      omitEmpty("range", &E::Range),
                      omitEmpty("windows", &E::Windows),
                      omitEmpty("series", &E::Series),
                      omitEmpty("names", &E::Names),
                      omitEmpty("extra", &E::Extra)};
  }
};

// Returns its input unchanged, so a successful result mirrors the decoded arguments. The call
// context is never read.
inline base::Result<EchoArgs> echo(const mcpserver::CallContext&, const EchoArgs& in) {
  if (in.Text == "fail") return std::unexpected(base::Error{"echo: asked to fail"});
  return in;
}

// Built once; the registries are read-only afterwards, as when serving.
inline mcpserver::Server& fixtureServer() {
  // A function-local static is initialized once, even under concurrent first calls. The server is
  // allocated with new and never deleted, so it lives for the whole process.
  static mcpserver::Server* server = [] {
    auto* s = new mcpserver::Server({.name = "fuzz", .version = "v0"});
    mcpserver::AddTool<EchoArgs, EchoArgs>(*s, {.name = "echo", .description = "Echoes"}, echo);
    // Uses the same handler as echo. Only the explicit output schema differs, so results must also
    // pass that schema.
    mcpserver::AddTool<EchoArgs, EchoArgs>(*s,
                                           {.name = "echo_checked",
                                            .description = "Echoes through a checked value",
                                            .outputSchema = record::schemaFor<EchoArgs>()},
                                           echo);
    s->addResource(
        {.uri = "fuzz://note", .name = "note", .mimeType = "text/plain"},
        [](const mcpserver::CallContext&,
           const std::string& uri) -> base::Result<std::vector<mcpserver::ResourceContents>> {
          return std::vector<mcpserver::ResourceContents>{{.text = "note at " + uri}};
        });
    s->addPrompt({.name = "guide", .description = "Repeats its arguments"},
                 [](const mcpserver::CallContext&, const std::map<std::string, std::string>& args)
                     -> base::Result<mcpserver::PromptResult> {
                   mcpserver::PromptResult r;
                   // The messages are built before the fail check, and a std::map walks its keys
                   // in sorted order. Arguments {b:2, a:1} give the user messages a=1 then b=2,
                   // while any argument keyed fail makes the call fail instead.
                   for (const auto& [k, v] : args) r.messages.push_back({"user", k + "=" + v});
                   if (args.contains("fail")) return std::unexpected(base::Error{"guide: failed"});
                   return r;
                 });
    return s;
  }();
  return *server;
}

}  // namespace fuzz
