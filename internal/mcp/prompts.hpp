#pragma once

#include "lib/mcpserver/server.hpp"

namespace tapwire::mcp {

// Registers the two guide prompts.
void RegisterPrompts(mcpserver::Server& server);

}  // namespace tapwire::mcp
