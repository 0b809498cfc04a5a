#pragma once

// Finding the traces in a traces answer without parsing it: a quick pass over the text marks
// where each trace object of the "data" list begins and ends, so that each can be parsed on
// its own. The pass trusts the text to be JSON; callers still parse every piece and the text
// around them, which is what catches text that is not.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tapwire::jaegerclient {

// [begin, end) of one piece of the text.
using TextRange = std::pair<std::size_t, std::size_t>;

// The objects of the root object's "data" list, in order; null items are left out. Empty when
// there is no such list. Nothing when the text does not have the plain form of a traces
// answer (another root, a list item that is neither an object nor null, a member name with
// an escape, "data" twice, text that is not JSON): callers then read the answer whole.
std::optional<std::vector<TextRange>> findTraceTexts(std::string_view body);

// Where the object or array that starts at text[at] ends (one past its closing bracket), or
// npos when the text ends first. Strings and escapes inside are honoured.
std::size_t skipContainer(std::string_view text, std::size_t at);

}  // namespace tapwire::jaegerclient
