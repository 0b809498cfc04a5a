#include "internal/mcp/resources.hpp"

namespace tapwire::mcp {

void RegisterResources(mcpserver::Server& /*server*/, const promclient::Client& /*client*/) {
  // The catalog and inventory resources are not served yet.
}

}  // namespace tapwire::mcp
