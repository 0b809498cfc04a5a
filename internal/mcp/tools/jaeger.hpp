#pragma once

#include <cstdint>
#include <string_view>

#include "lib/mcpserver/server.hpp"

namespace tapwire::tools {

// Registers the four trace tools with one trace store client made from addr.
void RegisterJaegerTools(mcpserver::Server& server, std::string_view addr, std::uint32_t maxScan);

}  // namespace tapwire::tools
