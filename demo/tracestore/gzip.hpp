#pragma once

#include <string>
#include <string_view>

namespace tracestore {

// text gzip-compressed, as a store or proxy sends it with Content-Encoding: gzip.
std::string gzip(std::string_view text);

}  // namespace tracestore
