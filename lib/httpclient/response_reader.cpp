#include "lib/httpclient/response_reader.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>  // before Boost.Asio

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <zlib.h>

namespace httpclient {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

using Grown = ResponseReader::Grown;

// A Content-Length above this is not trusted for reserving memory up front.
constexpr std::uint64_t kMaxReserve = 64 << 20;
// Inflated output is made in steps of this size.
constexpr std::size_t kInflateStep = 64 << 10;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The body as it is wanted: decoded, held to the limit, grown with room for the padding so
// the finished body never needs a last copy. The limit is kept here, not by the parser: the
// parser's own is for the wire, and a compressed body's wire length says nothing of its size.
struct paddedBody {
  struct value_type {
    std::string text;
    std::uint64_t limit = 0;  // 0: none
    BodyAccount* account = nullptr;
    // Set when the body cannot be taken: which fault it is, and in what words.
    ResponseReader::Fault fault = ResponseReader::Fault::None;
    std::string detail;
    std::optional<z_stream> z;  // while a compressed body is being inflated
    bool zEnded = false;

    value_type() = default;
    value_type(const value_type&) = delete;
    value_type& operator=(const value_type&) = delete;
    ~value_type() {
      if (z) inflateEnd(&*z);
    }
  };

  class reader {
   public:
    // Made with the parser, before the head has come: the head is looked at in init.
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& h, value_type& body) : body_(body) {
      if constexpr (std::is_same_v<Fields, http::fields>) head_ = &h;
    }

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      readCoding();
      if (!unsupported_.empty()) {
        fail(ResponseReader::Fault::Encoding,
             "unsupported Content-Encoding \"" + unsupported_ + "\"", ec);
        return;
      }
      if (compressed_) {
        body_.z.emplace();
        // 15 + 32: a zlib or a gzip header, whichever comes.
        if (inflateInit2(&*body_.z, 15 + 32) != Z_OK) {
          body_.z.reset();
          fail(ResponseReader::Fault::NoMemory, "", ec);
        }
        return;
      }
      if (length && body_.limit != 0 && *length > body_.limit) {
        fail(ResponseReader::Fault::BodyLimit, "", ec);
        return;
      }
      if (length) failed(ResponseReader::reserveBody(body_.text, *length, body_.account), ec);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        const net::const_buffer b = *it;
        const std::string_view piece(static_cast<const char*>(b.data()), b.size());
        if (!(compressed_ ? inflatePiece(piece, ec) : append(piece, ec))) return 0;
        n += b.size();
      }
      return n;
    }

    void finish(error_code& ec) {
      ec = {};
      // A compressed body that never came (Content-Length: 0) is an empty one.
      if (compressed_ && sawInput_ && !body_.zEnded)
        fail(ResponseReader::Fault::Encoding, "compressed body ends early", ec);
    }

   private:
    void readCoding() {
      if (head_ == nullptr) return;
      const auto it = head_->find(http::field::content_encoding);
      if (it == head_->end()) return;
      const std::string_view coding(it->value().data(), it->value().size());
      if (coding.empty() || equalFold(coding, "identity")) return;
      if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip") ||
          equalFold(coding, "deflate")) {
        compressed_ = true;
        return;
      }
      unsupported_ = std::string(coding);
    }

    void fail(ResponseReader::Fault f, std::string detail, error_code& ec) {
      body_.fault = f;
      body_.detail = std::move(detail);
      ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    }

    bool failed(Grown g, error_code& ec) {
      using Fault = ResponseReader::Fault;
      switch (g) {
        case Grown::Ok:
          return false;
        case Grown::OverLimit:
          fail(Fault::BodyLimit, "", ec);
          break;
        case Grown::OverBudget:
          fail(Fault::OverBudget, "", ec);
          break;
        case Grown::NoMemory:
          fail(Fault::NoMemory, "", ec);
          break;
      }
      return true;
    }

    bool grow(std::size_t n, error_code& ec) {
      return !failed(ResponseReader::makeRoom(body_.text, n, body_.limit, body_.account), ec);
    }

    bool append(std::string_view piece, error_code& ec) {
      return !failed(ResponseReader::appendBody(body_.text, piece, body_.limit, body_.account), ec);
    }

    bool inflatePiece(std::string_view piece, error_code& ec) {
      z_stream& z = *body_.z;
      // Bytes after the end of the compressed stream are ignored, as browsers and Go do.
      if (body_.zEnded || piece.empty()) return true;
      sawInput_ = true;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(piece.size());
      while (z.avail_in > 0 && !body_.zEnded) {
        std::string& text = body_.text;
        std::size_t step = kInflateStep;
        if (body_.limit != 0) {
          // One byte past the limit is enough to know it is over.
          const std::uint64_t left = body_.limit >= text.size() ? body_.limit - text.size() : 0;
          step = static_cast<std::size_t>(std::min<std::uint64_t>(step, left + 1));
        }
        if (!grow(0, ec)) return false;
        const std::size_t at = text.size();
        try {
          text.resize(at + step);
        } catch (const std::bad_alloc&) {
          fail(ResponseReader::Fault::NoMemory, "", ec);
          return false;
        }
        z.next_out = reinterpret_cast<Bytef*>(text.data() + at);
        z.avail_out = static_cast<uInt>(step);
        const int rc = inflate(&z, Z_NO_FLUSH);
        text.resize(at + step - z.avail_out);
        if (rc == Z_STREAM_END) {
          body_.zEnded = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          fail(ResponseReader::Fault::Encoding,
               std::string("compressed body is broken: ") +
                   (z.msg != nullptr ? z.msg : "zlib error"),
               ec);
          return false;
        }
        if (body_.limit != 0 && text.size() > body_.limit) {
          fail(ResponseReader::Fault::BodyLimit, "", ec);
          return false;
        }
        if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // wants more input
      }
      return true;
    }

    const http::fields* head_ = nullptr;
    value_type& body_;
    bool compressed_ = false;
    bool sawInput_ = false;
    std::string unsupported_;
  };
};

using Parser = http::response_parser<paddedBody>;

}  // namespace

struct ResponseReader::Impl {
  explicit Impl(BodyBudget* budget) : account(budget) {}
  std::uint64_t maxBody = 0;
  BodyAccount account;
  std::optional<Parser> parser;
  Step step = Step::More;
  Fault fault = Fault::None;
  std::string detail;
  bool gotSome = false;

  void fresh() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    // The body's own reader holds the limit. The parser's must not refuse anything: left
    // unset (boost::none) it refuses every Content-Length whose head arrives alone.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->eager(true);
    parser->get().body().limit = maxBody;
    parser->get().body().account = &account;
  }

  void failWith(const error_code& ec) {
    step = Step::Failed;
    auto& body = parser->get().body();
    if (body.fault != Fault::None) {
      fault = body.fault;
      detail = body.detail;
    } else if (ec == http::error::body_limit) {
      fault = Fault::BodyLimit;
    } else if (ec == http::error::header_limit) {
      fault = Fault::HeaderLimit;
    } else if (ec == http::error::partial_message) {
      fault = Fault::Partial;
    } else if (ec == boost::system::errc::not_enough_memory) {
      fault = Fault::NoMemory;
    } else {
      fault = Fault::Malformed;
      detail = ec.message();
    }
  }
};

bool BodyBudget::take(std::uint64_t n) {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

bool BodyAccount::cover(std::size_t capacity) {
  if (budget_ == nullptr || capacity <= held_) return true;
  if (!budget_->take(capacity - held_)) return false;
  held_ = capacity;
  return true;
}

ResponseReader::Grown ResponseReader::reserveBody(std::string& body, std::uint64_t announced,
                                                  BodyAccount* account) {
  if (announced == 0 || announced > kMaxReserve) return Grown::Ok;
  const std::size_t want = static_cast<std::size_t>(announced) + kBodyPadding;
  // An announced length the budget cannot cover now is not yet a failure: the body may grow
  // more slowly than announced, paying as it goes.
  if (account != nullptr && !account->cover(std::max(want, body.capacity()))) return Grown::Ok;
  try {
    body.reserve(want);
  } catch (const std::bad_alloc&) {
    return Grown::NoMemory;
  }
  return Grown::Ok;
}

ResponseReader::Grown ResponseReader::makeRoom(std::string& body, std::size_t n,
                                               std::uint64_t limit, BodyAccount* account) {
  if (limit != 0 && body.size() + n > limit) return Grown::OverLimit;
  const std::size_t need = body.size() + n + kBodyPadding;
  if (body.capacity() >= need) return Grown::Ok;
  std::size_t room = std::max(need, body.capacity() * 2);
  if (account != nullptr && !account->cover(room)) {
    // Doubling would go over the budget; exactly what is needed may not.
    room = need;
    if (!account->cover(room)) return Grown::OverBudget;
  }
  try {
    body.reserve(room);
  } catch (const std::bad_alloc&) {
    return Grown::NoMemory;
  }
  return Grown::Ok;
}

ResponseReader::Grown ResponseReader::appendBody(std::string& body, std::string_view piece,
                                                 std::uint64_t limit, BodyAccount* account) {
  const Grown g = makeRoom(body, piece.size(), limit, account);
  if (g == Grown::Ok) body.append(piece);
  return g;
}

ResponseReader::ResponseReader(std::uint64_t maxBody, BodyBudget* budget)
    : impl_(std::make_unique<Impl>(budget)) {
  impl_->maxBody = maxBody;
  impl_->fresh();
}

ResponseReader::~ResponseReader() = default;

std::size_t ResponseReader::feed(std::string_view bytes) {
  Impl& m = *impl_;
  std::size_t used = 0;
  while (m.step == Step::More && used < bytes.size()) {
    // A chunked body ends with at least "0\r\n\r\n", which the parser takes in one piece,
    // so fewer bytes than that can wait for more. Handed fewer while it waits for the end of
    // the last chunk's trailer, Boost 1.74's parser trips an assertion (in builds that keep
    // them) instead of asking for more.
    if (m.parser->is_header_done() && m.parser->chunked() && bytes.size() - used < 5) return used;
    error_code ec;
    const std::size_t n = m.parser->put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (n > 0) m.gotSome = true;
    if (ec == http::error::need_more) return used;
    if (ec) {
      m.failWith(ec);
      return used;
    }
    if (m.parser->is_done()) {
      // An interim answer (100 Continue and the like) precedes the real one.
      const unsigned status = m.parser->get().result_int();
      if (status / 100 == 1 && status != 101) {
        m.fresh();
        continue;
      }
      m.step = Step::Done;
      return used;
    }
    if (n == 0) return used;
  }
  return used;
}

void ResponseReader::end() {
  Impl& m = *impl_;
  if (m.step != Step::More) return;
  if (!m.gotSome) {
    m.step = Step::Failed;
    m.fault = Fault::EndOfStream;
    return;
  }
  if (!m.parser->got_some()) {  // an interim answer came, and then nothing
    m.step = Step::Failed;
    m.fault = Fault::Partial;
    return;
  }
  error_code ec;
  m.parser->put_eof(ec);
  if (ec) {
    m.failWith(ec);
    return;
  }
  m.step = m.parser->is_done() ? Step::Done : Step::Failed;
  if (m.step == Step::Failed) m.fault = Fault::Partial;
}

ResponseReader::Step ResponseReader::step() const { return impl_->step; }
ResponseReader::Fault ResponseReader::fault() const { return impl_->fault; }
std::string ResponseReader::detail() const { return impl_->detail; }
bool ResponseReader::headerDone() const { return impl_->parser->is_header_done(); }
bool ResponseReader::gotSome() const { return impl_->gotSome; }
int ResponseReader::status() const { return static_cast<int>(impl_->parser->get().result_int()); }

std::string ResponseReader::header(std::string_view name) const {
  const auto& msg = impl_->parser->get();
  const auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  return it == msg.end() ? std::string() : std::string(it->value());
}

bool ResponseReader::keepAlive() const {
  return impl_->parser->get().keep_alive() && !impl_->parser->need_eof();
}

std::string ResponseReader::takeBody() {
  std::string& text = impl_->parser->get().body().text;
  if (text.capacity() < text.size() + kBodyPadding) text.reserve(text.size() + kBodyPadding);
  return std::move(text);
}

}  // namespace httpclient
