#pragma once

#include <string>
#include <string_view>

namespace testutil {

// text gzip-compressed, as a store or proxy sends it with Content-Encoding: gzip.
std::string gzip(std::string_view text);

}  // namespace testutil
