#pragma once

#include "internal/platform/promclient/client.hpp"
#include "lib/mcpserver/server.hpp"

namespace tapwire::tools {

// Registers the six metric tools, in their fixed order.
void RegisterPrometheusTools(mcpserver::Server& server, const promclient::Client& client);

}  // namespace tapwire::tools
