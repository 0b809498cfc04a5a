#pragma once
// Reads one HTTP/1.1 answer from bytes as they arrive, split however the network splits them:
// the head alone, the body in pieces, chunk boundaries anywhere, an interim 1xx answer first,
// or a body that ends where the connection does. The store exchange feeds it what each read
// gave; a fuzz target feeds it the same bytes split every other way and expects the same
// answer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace httpclient {

class ResponseReader {
 public:
  enum class Step { More, Done, Failed };

  // Why an answer could not be read.
  enum class Fault {
    None,
    EndOfStream,  // the connection ended before any byte of an answer
    Partial,      // it ended inside one
    BodyLimit,    // the body (decoded, when compressed) is over the limit
    HeaderLimit,  // the head is over kHeaderLimit
    NoMemory,
    Malformed,  // not HTTP; detail() says how
    Encoding,   // a Content-Encoding it cannot decode, or a compressed body that is broken
  };

  static constexpr std::uint32_t kHeaderLimit = 64 << 10;

  // maxBody: the longest body taken, 0 for no limit. A gzip or deflate body is decoded as it
  // arrives, and the limit holds for the decoded bytes.
  explicit ResponseReader(std::uint64_t maxBody);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads from the front of bytes; returns how many it used. Bytes after a finished answer
  // are left unused: they belong to whatever the peer sends next.
  std::size_t feed(std::string_view bytes);
  // The connection ended: a body delimited by the close is done; anything else short fails.
  void end();

  Step step() const;
  Fault fault() const;
  std::string detail() const;  // the parser's words, for Malformed and Encoding
  bool headerDone() const;     // of the final answer
  bool gotSome() const;        // any byte of an answer at all

  // The finished answer.
  int status() const;
  std::string header(std::string_view name) const;  // first value, or ""
  bool keepAlive() const;
  // The body, with room after it for a parser's padding; once, at the end.
  std::string takeBody();

  // Room a body gets after its end, so a JSON parser that reads ahead needs no copy.
  static constexpr std::size_t kBodyPadding = 64;

  // How a body grows, whichever code reads it (this reader, or libcurl's write callback):
  // reserve once for an announced length that is believable, then append held to the
  // limit (0: none), doubling with room for the padding so the finished body needs no last
  // copy.
  enum class Grown { Ok, OverLimit, NoMemory };
  static Grown reserveBody(std::string& body, std::uint64_t announced);
  static Grown appendBody(std::string& body, std::string_view piece, std::uint64_t limit);
  // Room for n more bytes under the limit, without writing them.
  static Grown makeRoom(std::string& body, std::size_t n, std::uint64_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpclient
