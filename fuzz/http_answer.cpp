// Store answers as the network delivers them: the response reader must come to the same
// answer (or the same failure) however the bytes are split across reads, as it does when
// they all come in one. Input: a byte with the number of splits and the size limit, one byte
// per split (how far past the last split it falls), then the answer's bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/common.hpp"
#include "lib/httpclient/response_reader.hpp"

namespace {

using httpclient::ResponseReader;

struct Reading {
  ResponseReader::Step step = ResponseReader::Step::More;
  ResponseReader::Fault fault = ResponseReader::Fault::None;
  int status = 0;
  bool keepAlive = false;
  std::string body;
  std::size_t left = 0;  // bytes after the answer, for whatever comes next

  std::string show() const {
    return "step " + std::to_string(static_cast<int>(step)) + " fault " +
           std::to_string(static_cast<int>(fault)) + " status " + std::to_string(status) +
           " keep " + std::to_string(keepAlive) + " left " + std::to_string(left) + " body " +
           std::to_string(body.size()) + "B";
  }
};

// Reads wire as the store exchange does: each read's bytes join what is still buffered, the
// reader takes what it can, and the end of the bytes is the end of the connection.
Reading read(std::string_view wire, const std::vector<std::size_t>& cuts, std::uint64_t limit) {
  ResponseReader reader(limit);
  std::string buffered;
  std::size_t from = 0;
  auto take = [&](std::size_t to) {
    buffered.append(wire.substr(from, to - from));
    from = to;
    buffered.erase(0, reader.feed(buffered));
  };
  for (std::size_t cut : cuts) {
    if (reader.step() != ResponseReader::Step::More) break;
    take(cut);
  }
  if (reader.step() == ResponseReader::Step::More) take(wire.size());
  if (reader.step() == ResponseReader::Step::More) reader.end();
  Reading r;
  r.step = reader.step();
  r.fault = reader.fault();
  if (r.step == ResponseReader::Step::Done) {
    r.status = reader.status();
    r.keepAlive = reader.keepAlive();
    r.body = reader.takeBody();
  }
  // What follows a finished answer belongs to the next one; after a failure the connection
  // is dropped, and how far it was read does not matter.
  if (r.step == ResponseReader::Step::Done) r.left = buffered.size() + (wire.size() - from);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t splits = data[0] & 0x0f;
  // No limit, or a small one that answers may cross.
  const std::uint64_t limit = (data[0] >> 4) == 0 ? 0 : std::uint64_t{1} << (data[0] >> 4);
  if (size < 1 + splits) return 0;
  const std::string_view wire = fuzz::text(data + 1 + splits, size - 1 - splits);
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < splits; ++i) {
    at += data[1 + i];
    if (at > wire.size()) break;
    cuts.push_back(at);
  }

  const Reading whole = read(wire, {}, limit);
  const Reading split = read(wire, cuts, limit);
  fuzz::check(whole.step == split.step, "a split answer is read, or refused, as the whole one is",
              whole.show() + " / " + split.show());
  // Two readings that fail may name different faults: the parser looks at a broken head
  // only as far as the bytes it has let it, and that depends on where the reads fell.
  if (whole.step == ResponseReader::Step::Done) {
    fuzz::check(whole.status == split.status && whole.keepAlive == split.keepAlive &&
                    whole.left == split.left,
                "a split answer reads as the whole one does", whole.show() + " / " + split.show());
    fuzz::check(whole.body == split.body, "a split answer has the same body");
    if (limit != 0) fuzz::check(whole.body.size() <= limit, "the body stays within the limit");
  }
  return 0;
}
