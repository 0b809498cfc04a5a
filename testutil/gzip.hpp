#pragma once

// Stand-ins compress their answers the way the demo's trace store does.

#include "demo/tracestore/gzip.hpp"

namespace testutil {

using tracestore::gzip;

}  // namespace testutil
