#include "internal/mcp/prompts.hpp"

namespace tapwire::mcp {

void RegisterPrompts(mcpserver::Server& /*server*/) {
  // The guide prompts are not served yet.
}

}  // namespace tapwire::mcp
