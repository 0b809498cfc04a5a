#pragma once

#include "internal/platform/promclient/client.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::mcp {

// Registers the catalog resources and the live sensor inventory.
void RegisterResources(mcpserver::Server& server, const promclient::Client& client);

}  // namespace tapwire::mcp
