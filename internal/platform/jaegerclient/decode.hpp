#pragma once

// Decoding of the trace store's JSON answers into the client's records. Exposed for the
// client's own tests and benchmarks; tools go through Client.

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/jaegerclient/client.hpp"
#include "lib/base/error.hpp"

namespace tapwire::jaegerclient {

// Reads a traces answer ({"data":[trace, ...]}); a null or missing "data" gives no traces.
// Only the members the client uses are read, but each of them must have its JSON type (a
// "startTime" of 1.5 or "1" fails the whole answer, naming where:
// `data[0].spans[2].startTime: cannot decode number 1.5 as int64`); null counts as absent.
// Tag values and log fields of any JSON type become text (see tagValueText). The body is
// released as soon as it is parsed, so a large answer is not held twice while the records
// are built; a body without room for the parser's read-ahead is copied once.
base::Result<std::vector<Trace>> decodeTraces(std::string body);

// The same answer trace by trace, for callers that keep less than the traces themselves: each
// runs for every trace in order, and sees what decodeTraces would give. Each trace is parsed
// on its own, so parsing holds about one trace at a time beside the body; the trace each sees
// is storage reused for the next one, so the records' texts are allocated once rather than
// per trace. The text around the traces is checked before the first is handed over. A
// failure within a trace stops the reading and is returned; the traces before it have been
// handed over already, so a caller that fails the whole answer must discard what it made of
// them.
base::Result<void> forEachTrace(std::string body, const std::function<void(const Trace&)>& each);

// Reads a services answer ({"data":["svc", ...]}) in its order, nothing filtered. The body's
// capacity may grow: the parser reads ahead past the end of the text.
base::Result<std::vector<std::string>> decodeServices(std::string& body);

// The text of a generic JSON value the way Go's %v prints it once decoded into interface{}:
// strings bare, every number as a float64 (200, 4.1, 1.234567e+06, 1e-05), true/false,
// <nil> for null, [a 1 true] for arrays, map[a:1 b:x] for objects with keys ascending (a
// repeated key keeps its last value). json must be one JSON value.
base::Result<std::string> tagValueText(std::string_view json);

}  // namespace tapwire::jaegerclient
