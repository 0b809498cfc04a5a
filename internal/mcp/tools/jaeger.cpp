#include "internal/mcp/tools/jaeger.hpp"

namespace tapwire::tools {

void RegisterJaegerTools(mcpserver::Server& /*server*/, std::string_view /*addr*/,
                         std::uint32_t /*maxScan*/) {
  // The trace tools are not served yet.
}

}  // namespace tapwire::tools
