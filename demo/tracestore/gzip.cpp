/*
 * Compresses a whole string into gzip format with zlib in a single pass.
 */
#include "demo/tracestore/gzip.hpp"

#include <zlib.h>

namespace tracestore {

std::string gzip(std::string_view text) {
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer for the worst case, so one Z_FINISH call completes the stream;
  // the string is then cut back to total_out.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace tracestore
