#include "lib/httpclient/native.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>  // before Boost.Asio
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "lib/base/errno_text.hpp"
#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/httpclient/response_reader.hpp"

namespace httpclient::native {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Idle connections kept per loop and store; more are closed as they come back.
constexpr std::size_t kMaxIdlePerHost = 64;
// A name's addresses are looked up again after this, as libcurl's cache does.
constexpr auto kLookupTTL = std::chrono::seconds(60);
// A read buffer larger than this is let go when its connection goes idle.
constexpr std::size_t kKeepBuffer = 16 << 10;

struct conn {
  // Room for a typical answer up front: read in 512-byte steps, as an empty buffer starts,
  // a few kilobytes cost a read and a loop turn each.
  explicit conn(const net::any_io_executor& ex) : sock(ex) { buf.reserve(kKeepBuffer); }
  tcp::socket sock;
  boost::beast::flat_buffer buf;
  Clock::time_point idleSince;
};

// Nothing to read on an idle connection: no end of stream, no stray bytes. A store closes
// idle connections on its own schedule; this catches most of those before a request is
// spent on one.
bool stillOpen(tcp::socket& s) {
  pollfd p{s.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
  return ::poll(&p, 1, 0) == 0;
}

// The connections and name lookups of one event loop. It lives and dies with the loop's
// io_context; only that loop's thread touches it.
class Loop final : public net::execution_context::service {
 public:
  static net::execution_context::id id;

  explicit Loop(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  static Loop& forThisFiber() {
    const net::any_io_executor& ex = fiber::executor();
    auto& loop = net::use_service<Loop>(net::query(ex, net::execution::context));
    if (!loop.idleTimer_) {
      loop.exec_ = ex;
      loop.idleTimer_.emplace(ex);
    }
    return loop;
  }

  const net::any_io_executor& executor() const { return exec_; }

  std::unique_ptr<conn> take(const std::string& store) {
    auto it = idle_.find(store);
    if (it == idle_.end()) return nullptr;
    auto& v = it->second;
    while (!v.empty()) {
      std::unique_ptr<conn> c = std::move(v.back());
      v.pop_back();
      if (stillOpen(c->sock)) return c;
    }
    return nullptr;
  }

  void give(const std::string& store, std::unique_ptr<conn> c, std::chrono::seconds idleClose) {
    auto& v = idle_[store];
    if (v.size() >= kMaxIdlePerHost) return;
    if (c->buf.capacity() > kKeepBuffer) {
      c->buf.shrink_to_fit();
      c->buf.reserve(kKeepBuffer);
    }
    c->idleSince = Clock::now();
    v.push_back(std::move(c));
    if (idleClose.count() > 0) {
      idleClose_ = idleClose;
      if (!idleArmed_) armIdle(idleClose);
    }
  }

  struct lookup {
    std::vector<tcp::endpoint> endpoints;
    Clock::time_point until;
  };
  std::unordered_map<std::string, lookup> lookups;

 private:
  void shutdown() override {
    idle_.clear();
    idleTimer_.reset();
  }

  // Closes the connections idle for the limit; looks again when the next one would be.
  void armIdle(std::chrono::steady_clock::duration after) {
    idleArmed_ = true;
    idleTimer_->expires_after(after);
    idleTimer_->async_wait([this](const error_code& ec) {
      idleArmed_ = false;
      if (ec) return;
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& v = it->second;
        std::erase_if(
            v, [&](const std::unique_ptr<conn>& c) { return now - c->idleSince >= idleClose_; });
        for (const auto& c : v)
          if (!next || c->idleSince < *next) next = c->idleSince;
        it = v.empty() ? idle_.erase(it) : std::next(it);
      }
      if (next) armIdle(*next + idleClose_ - now);
    });
  }

  net::any_io_executor exec_;
  std::optional<net::steady_timer> idleTimer_;
  std::map<std::string, std::vector<std::unique_ptr<conn>>> idle_;
  std::chrono::seconds idleClose_{90};
  bool idleArmed_ = false;
};

net::execution_context::id Loop::id;

// Suspends the fiber until the operation started by init calls its handler; returns the
// handler's error code.
template <class Init>
error_code await(Init&& init) {
  error_code result;
  fiber::suspend([&](fiber::Resume resume) {
    init([&result, resume = std::move(resume)](const error_code& ec, auto&&...) mutable {
      result = ec;
      resume();
    });
  });
  return result;
}

// One exchange in flight, shared with its stop request and its timer, which end it by
// closing its socket. All three run on the loop's thread.
struct flight {
  tcp::socket* sock = nullptr;  // null once the exchange no longer waits on it
  bool canceled = false;
  bool timedOut = false;
  void interrupt() {
    if (sock == nullptr) return;
    error_code ignored;
    sock->close(ignored);
  }
};

std::string endpointText(const tcp::endpoint& ep) {
  const std::string addr = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(ep.port());
}

bool isSystem(const error_code& ec) { return ec.category() == boost::system::system_category(); }

// A failure a request on a reused connection meets when the store had closed it meanwhile:
// the request is sent again on a new connection.
bool staleConnection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::eof;
}

base::Result<std::vector<tcp::endpoint>> resolve(Loop& loop, const std::string& host,
                                                 std::uint16_t port, const std::string& prefix) {
  error_code ec;
  const auto literal = net::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  const std::string key = host + ":" + std::to_string(port);
  const auto now = Clock::now();
  if (auto it = loop.lookups.find(key); it != loop.lookups.end() && it->second.until > now)
    return it->second.endpoints;
  // A name lookup may wait on the network: it runs on the offload pool, not the loop.
  std::vector<tcp::endpoint> found;
  int rc = 0;
  fiber::offload([&] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET)
        found.emplace_back(
            tcp::endpoint(net::ip::address_v4(
                              ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr)),
                          port));
      else if (ai->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        net::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
        found.emplace_back(tcp::endpoint(net::ip::address_v6(bytes, in6->sin6_scope_id), port));
      }
    }
    if (res != nullptr) ::freeaddrinfo(res);
  });
  if (rc != 0 || found.empty())
    return base::fail(prefix + "dial tcp: lookup " + host + ": no such host");
  loop.lookups[key] = Loop::lookup{found, now + kLookupTTL};
  return found;
}

// Opens a connection to the first address that takes it, each try within the connect limit.
base::Result<std::unique_ptr<conn>> dial(Loop& loop, const std::shared_ptr<flight>& f,
                                         const std::vector<tcp::endpoint>& endpoints,
                                         const std::string& hostPortText, const Options& o,
                                         const std::string& prefix) {
  std::string failure;
  for (const tcp::endpoint& ep : endpoints) {
    auto c = std::make_unique<conn>(loop.executor());
    error_code ec;
    c->sock.open(ep.protocol(), ec);
    if (ec) {
      failure =
          prefix + "dial tcp " + endpointText(ep) + ": socket: " + base::errnoText(ec.value());
      continue;
    }
    if (f->timedOut) break;
    // The timer's handler may run after this try has ended: it checks the shared state.
    struct connectLimit {
      bool hit = false, over = false;
    };
    auto state = std::make_shared<connectLimit>();
    net::steady_timer limit(loop.executor());
    if (o.connectTimeout.count() > 0) {
      limit.expires_after(o.connectTimeout);
      limit.async_wait([state, f](const error_code& e) {
        if (e || state->over) return;
        state->hit = true;
        f->interrupt();
      });
    }
    f->sock = &c->sock;
    ec = await([&](auto handler) { c->sock.async_connect(ep, std::move(handler)); });
    f->sock = nullptr;
    state->over = true;
    limit.cancel();
    if (f->canceled) return base::fail("context canceled");
    if (state->hit || f->timedOut)
      return base::fail(prefix + "dial tcp " + endpointText(ep) + ": i/o timeout");
    if (ec) {
      failure = prefix + "dial tcp " + endpointText(ep) +
                ": connect: " + (isSystem(ec) ? base::errnoText(ec.value()) : ec.message());
      continue;
    }
    c->sock.set_option(tcp::no_delay(true), ec);
    c->sock.set_option(net::socket_base::keep_alive(true), ec);
    const int period = static_cast<int>(o.keepAlive.count());
    if (period > 0) {
      ::setsockopt(c->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
      ::setsockopt(c->sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    }
    c->sock.non_blocking(true, ec);
    return c;
  }
  if (f->timedOut) return base::fail(prefix + "dial tcp " + hostPortText + ": i/o timeout");
  return base::fail(failure);
}

std::string methodName(Method m) { return m == Method::Post ? "POST" : "GET"; }
std::string errorOp(Method m) { return m == Method::Post ? "Post" : "Get"; }

// The request's bytes: a head of our own making, then the body.
std::string serialize(const Request& r, const URL& u, const std::vector<Header>& extra, bool gzip) {
  std::string out;
  out.reserve(128 + u.path.size() + u.rawQuery.size() + r.body.size());
  out += methodName(r.method);
  out += ' ';
  out += u.path.empty() ? "/" : u.path;
  if (!u.rawQuery.empty() || u.forceQuery) {
    out += '?';
    out += u.rawQuery;
  }
  out += " HTTP/1.1\r\nHost: ";
  out += u.host;
  out += "\r\n";
  for (const Header& h : extra) {  // checked when the settings were read
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  for (const Header& h : r.headers) {  // checked by the caller
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (gzip) out += "Accept-Encoding: gzip\r\n";
  if (r.method == Method::Post) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  out += r.body;
  return out;
}

// Writes all of data: at once when the socket takes it, which a small request on a healthy
// connection always does, else waiting for room.
error_code writeAll(tcp::socket& s, const std::string& data) {
  error_code ec;
  std::size_t sent = s.write_some(net::buffer(data), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent == data.size()) return ec;
  return await([&](auto handler) {
    net::async_write(s, net::buffer(data.data() + sent, data.size() - sent), std::move(handler));
  });
}

// What one try on one connection gave.
struct attempt {
  std::optional<Answer> answer;
  std::string failure;
  bool retry = false;  // the connection was stale: try once more on a new one
};

attempt exchangeOn(conn& c, bool reused, const std::shared_ptr<flight>& f, const std::string& wire,
                   const URL& u, const Options& o, const std::string& prefix, bool& keep) {
  attempt out;
  keep = false;
  f->sock = &c.sock;
  error_code ec = writeAll(c.sock, wire);
  if (ec && !f->canceled && !f->timedOut) {
    f->sock = nullptr;
    if (reused && staleConnection(ec)) {
      out.retry = true;
      return out;
    }
    out.failure = prefix + "write: " + (isSystem(ec) ? base::errnoText(ec.value()) : ec.message());
    return out;
  }

  ResponseReader reader(o.maxBodyBytes, o.bodyBudget.get());
  if (!ec) {
    // A kept connection has nothing buffered: it is only kept when the last answer used
    // every byte that came.
    for (;;) {
      const auto data = c.buf.data();
      c.buf.consume(
          reader.feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
      if (reader.step() != ResponseReader::Step::More) break;
      // The head and a typical answer fit the buffer kept with the connection; a large body
      // is read in larger steps.
      const std::size_t room = reader.headerDone() ? std::size_t{64} << 10 : kKeepBuffer;
      std::size_t n = 0;
      ec = await([&](auto handler) {
        c.sock.async_read_some(
            c.buf.prepare(room),
            [&n, handler = std::move(handler)](const error_code& e, std::size_t got) mutable {
              n = got;
              handler(e);
            });
      });
      c.buf.commit(n);
      if (ec == net::error::eof) {
        ec = {};
        const auto rest = c.buf.data();
        c.buf.consume(
            reader.feed(std::string_view(static_cast<const char*>(rest.data()), rest.size())));
        reader.end();
        break;
      }
      if (ec) break;
    }
  }
  f->sock = nullptr;

  if (f->canceled) {
    out.failure = "context canceled";
    return out;
  }
  if (f->timedOut) {
    out.failure = reader.headerDone()
                      ? "context deadline exceeded (Client.Timeout or context cancellation while "
                        "reading body)"
                      : prefix +
                            "context deadline exceeded (Client.Timeout exceeded while awaiting "
                            "headers)";
    return out;
  }
  if (ec) {
    if (reused && !reader.gotSome() && staleConnection(ec)) {
      out.retry = true;
      return out;
    }
    out.failure = prefix + "read: " + (isSystem(ec) ? base::errnoText(ec.value()) : ec.message());
    return out;
  }
  using Fault = ResponseReader::Fault;
  switch (reader.fault()) {
    case Fault::None:
      break;
    case Fault::EndOfStream:
      if (reused) {
        out.retry = true;
        return out;
      }
      out.failure = prefix + "EOF";
      return out;
    case Fault::Partial:
      out.failure = reader.headerDone() ? "unexpected EOF" : prefix + "unexpected EOF";
      return out;
    case Fault::BodyLimit:
      out.failure = prefix + "response body larger than " + std::to_string(o.maxBodyBytes) +
                    " bytes" + o.bodyLimitHint;
      return out;
    case Fault::OverBudget:
      out.failure = overBudgetText(prefix, o);
      return out;
    case Fault::HeaderLimit:
      out.failure = prefix + "response headers larger than " +
                    std::to_string(ResponseReader::kHeaderLimit) + " bytes";
      return out;
    case Fault::NoMemory:
      out.failure = prefix + "out of memory";
      return out;
    case Fault::Malformed:
      out.failure = prefix + "malformed HTTP response (" + reader.detail() + ")";
      return out;
    case Fault::Encoding:
      out.failure = prefix + reader.detail();
      return out;
  }

  Answer a;
  a.response.status = reader.status();
  a.response.contentType = reader.header("Content-Type");
  const int s = a.response.status;
  if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308)
    if (std::string location = reader.header("Location"); !location.empty())
      a.location = resolveReference(u, location);
  a.response.body = reader.takeBody();
  keep = reader.keepAlive() && c.buf.size() == 0;
  out.answer = std::move(a);
  return out;
}

}  // namespace

bool suits(const URL& u) {
  return u.scheme == "http" && !u.hasUserinfo && u.host.find('@') == std::string::npos;
}

std::string resolveReference(const URL& base, const std::string& ref) {
  auto parsed = parseURL(ref);
  if (parsed && !parsed->scheme.empty()) return ref;
  const std::string origin = base.scheme + "://" + base.host;
  if (ref.starts_with("//")) return base.scheme + ":" + ref;
  if (ref.starts_with("/")) return origin + ref;
  const std::string path = base.path.empty() ? "/" : base.path;
  if (ref.starts_with("?")) return origin + path + ref;
  if (ref.empty()) return origin + path + (base.rawQuery.empty() ? "" : "?" + base.rawQuery);
  return origin + path.substr(0, path.rfind('/') + 1) + ref;
}

base::Result<Answer> exchange(const std::stop_token& stop, const Request& request, const URL& u,
                              const Options& o) {
  const std::string prefix = errorOp(request.method) + " " + base::quoteArg(u.redacted()) + ": ";
  Loop& loop = Loop::forThisFiber();
  const std::string key = hostPort(u);

  auto f = std::make_shared<flight>();
  // A stop may come from any thread: the loop's own thread ends the exchange.
  std::stop_callback onStop(stop, [&loop, f] {
    net::post(loop.executor(), [f] {
      f->canceled = true;
      f->interrupt();
    });
  });
  std::optional<net::steady_timer> deadline;
  if (o.timeout.count() > 0) {
    deadline.emplace(loop.executor());
    deadline->expires_after(o.timeout);
    deadline->async_wait([f](const error_code& ec) {
      if (ec) return;
      f->timedOut = true;
      f->interrupt();
    });
  }

  for (int tries = 0;; ++tries) {
    if (f->canceled || stop.stop_requested()) return base::fail("context canceled");
    std::unique_ptr<conn> c = tries == 0 ? loop.take(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto port = static_cast<std::uint16_t>(std::stoul(key.substr(key.rfind(':') + 1)));
      auto endpoints = resolve(loop, hostOnly(u), port, prefix);
      if (!endpoints) return std::unexpected(endpoints.error());
      if (f->canceled) return base::fail("context canceled");
      auto dialed = dial(loop, f, *endpoints, key, o, prefix);
      if (!dialed) return std::unexpected(dialed.error());
      c = std::move(*dialed);
    }
    error_code peerError;
    const auto peer = c->sock.remote_endpoint(peerError);
    const bool gzip =
        o.compression == Compression::On ||
        (o.compression == Compression::Auto && !peerError && !peer.address().is_loopback());
    const std::string wire = serialize(request, u, o.headers, gzip);
    bool keep = false;
    attempt a = exchangeOn(*c, reused, f, wire, u, o, prefix, keep);
    if (a.retry) continue;
    if (deadline) deadline->cancel();
    if (!a.answer) return base::fail(a.failure);
    if (keep) loop.give(key, std::move(c), o.idleClose);
    return std::move(*a.answer);
  }
}

}  // namespace httpclient::native
