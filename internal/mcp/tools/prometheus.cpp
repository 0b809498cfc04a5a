#include "internal/mcp/tools/prometheus.hpp"

namespace tapwire::tools {

void RegisterPrometheusTools(mcpserver::Server& /*server*/, const promclient::Client& /*client*/) {
  // The metric tools are not served yet.
}

}  // namespace tapwire::tools
