#pragma once

// The number texts moved to lib/base/numfmt.hpp, shared with the metric store client; these
// names keep working for the tools.

#include "lib/base/numfmt.hpp"

namespace tapwire::tools {

using base::appendFloat;
using base::appendFloatG;
using base::formatFloat;
using base::formatFloatG;
using base::secondsText;
using base::unixSecondsText;

}  // namespace tapwire::tools
