#pragma once

// Names a caller probably meant when the one given is unknown: for hints on empty answers.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tapwire::tools {

// The names of have nearest to want, closest first, at most most of them: the same but for
// case, one holding the other, or a few edits apart (two, or a fifth of want's length when
// more). Short names are near almost anything, so under three letters only a difference of
// case counts, and under five letters (or when holding the shorter of three or four) one
// edit. want itself and "__name__" are never near. Empty when none is near.
std::vector<std::string> nearNames(std::string_view want, const std::vector<std::string>& have,
                                   std::size_t most = 5);

// `no <what> "<name>" <where>`, then "; near: a, b" when some known name is near.
std::string unknownText(std::string_view what, std::string_view name, std::string_view where,
                        const std::set<std::string>& known);

}  // namespace tapwire::tools
