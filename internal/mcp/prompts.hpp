#pragma once

#include "lib/mcpserver/server.hpp"

namespace tapwire::mcp {

// Registers the two guide prompts, "how_to_query" (metric queries) and then "how_to_filter"
// (trace searches). Each answers one user message holding a constant Markdown guide; they take
// no arguments and ignore any sent.
void RegisterPrompts(mcpserver::Server& server);

}  // namespace tapwire::mcp
