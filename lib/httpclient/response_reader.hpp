#pragma once
// Reads one HTTP/1.1 answer from bytes as they arrive, split however the network splits them:
// the head alone, the body in pieces, chunk boundaries anywhere, an interim 1xx answer first,
// or a body that ends where the connection does. The store exchange feeds it what each read
// gave; a fuzz target feeds it the same bytes split every other way and expects the same
// answer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace httpclient {

// The bytes that all answers being read at once may hold, shared by the clients of a
// process: one store answering hugely to many calls at a time must not take more memory
// than the host has, whatever each answer's own limit allows.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // Takes n bytes; false, taking nothing, when that would go over the limit.
  bool take(std::uint64_t n);
  void give(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// What one answer's body holds of a budget (its capacity), given back when the account ends.
// Without a budget it holds nothing and covers everything.
class BodyAccount {
 public:
  explicit BodyAccount(BodyBudget* budget = nullptr) : budget_(budget) {}
  ~BodyAccount() {
    if (budget_ != nullptr) budget_->give(held_);
  }
  BodyAccount(const BodyAccount&) = delete;
  BodyAccount& operator=(const BodyAccount&) = delete;

  // Makes the account hold capacity bytes; false when the budget cannot give the rest.
  bool cover(std::size_t capacity);

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

class ResponseReader {
 public:
  enum class Step { More, Done, Failed };

  // Why an answer could not be read.
  enum class Fault {
    None,
    EndOfStream,  // the connection ended before any byte of an answer
    Partial,      // it ended inside one
    BodyLimit,    // the body (decoded, when compressed) is over the limit
    OverBudget,   // the body would take the shared BodyBudget over its limit
    HeaderLimit,  // the head is over kHeaderLimit
    NoMemory,
    Malformed,  // not HTTP; detail() says how
    Encoding,   // a Content-Encoding it cannot decode, or a compressed body that is broken
  };

  static constexpr std::uint32_t kHeaderLimit = 64 << 10;

  // maxBody: the longest body taken, 0 for no limit. A gzip or deflate body is decoded as it
  // arrives, and the limit holds for the decoded bytes. With a budget, the body's memory is
  // held from it until the reader ends.
  explicit ResponseReader(std::uint64_t maxBody, BodyBudget* budget = nullptr);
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
  // The account, when given, pays for every byte of capacity.
  enum class Grown { Ok, OverLimit, OverBudget, NoMemory };
  static Grown reserveBody(std::string& body, std::uint64_t announced,
                           BodyAccount* account = nullptr);
  static Grown appendBody(std::string& body, std::string_view piece, std::uint64_t limit,
                          BodyAccount* account = nullptr);
  // Room for n more bytes under the limit, without writing them.
  static Grown makeRoom(std::string& body, std::size_t n, std::uint64_t limit,
                        BodyAccount* account = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpclient
