#pragma once

namespace tapwire {

// The whole start-up: settings, logger, metric store client, server assembly, serving.
// Returns the process exit status: 0 never, since serving only ends in failure; 1 when
// start-up or serving failed.
int runMain();

}  // namespace tapwire
