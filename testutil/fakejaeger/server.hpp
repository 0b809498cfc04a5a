#pragma once

// The fake Jaeger query service of the trace tests: the demo's trace store serving the VoIP
// dataset, under the names the tests use.

#include "demo/tracestore/server.hpp"
#include "testutil/fakejaeger/dataset.hpp"

namespace fakejaeger {

using tracestore::errorBody;
using tracestore::kWrites;
using tracestore::NotFound;
using tracestore::Options;
using tracestore::parseWrite;
using tracestore::Reply;
using tracestore::Request;
using tracestore::Server;
using tracestore::Write;
using tracestore::writeName;

}  // namespace fakejaeger
