#pragma once

// Names a caller probably meant when the one given is unknown: for hints on empty answers.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tapwire::tools {

// The Levenshtein distance of two names, ignoring ASCII letter case.
std::size_t editDistance(std::string_view a, std::string_view b);

// The known names that a caller who wrote name probably meant: equal but for case, one
// containing the other, or within two edits (fewer for names under five letters); at most
// five, in the set's order.
std::vector<std::string> nearMatches(std::string_view name, const std::set<std::string>& known);

// `no <what> "<name>" <where>`, then "; near: a, b" when some known name is near.
std::string unknownText(std::string_view what, std::string_view name, std::string_view where,
                        const std::set<std::string>& known);

}  // namespace tapwire::tools
