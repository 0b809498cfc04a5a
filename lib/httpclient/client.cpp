#include "lib/httpclient/client.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include "lib/base/errno_text.hpp"
#include "lib/base/quote.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/httpclient/curl_api.hpp"
#include "lib/httpclient/native.hpp"
#include "lib/httpclient/response_reader.hpp"
#include "lib/httpclient/url.hpp"

namespace httpclient {
namespace {

using namespace std::string_view_literals;

// Bytes read from the connection at a time.
constexpr long kReadBuffer = 256 << 10;

struct transfer {
  std::string* body = nullptr;
  CURL* easy = nullptr;
  bool reserved = false;
  std::uint64_t limit = 0;  // 0: none
  bool tooLarge = false;
  BodyAccount* account = nullptr;
  bool overBudget = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t n = size * count;
  using Grown = ResponseReader::Grown;
  if (!t->reserved) {
    t->reserved = true;
    curl_off_t length = -1;
    if (curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 &&
        ResponseReader::reserveBody(*t->body, static_cast<std::uint64_t>(length), t->account) !=
            Grown::Ok)
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  const Grown g =
      ResponseReader::appendBody(*t->body, std::string_view(data, n), t->limit, t->account);
  if (g == Grown::OverLimit) t->tooLarge = true;
  if (g == Grown::OverBudget) t->overBudget = true;
  return g == Grown::Ok ? n : 0;
}

struct headerList {
  curl_slist* list = nullptr;
  ~headerList() {
    if (list != nullptr) curl().slist_free_all(list);
  }
  bool add(const std::string& line) {
    curl_slist* next = curl().slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Go's url.Error names the operation with the method in title case: "Get", "Post".
std::string errorOp(Method m) { return m == Method::Post ? "Post" : "Get"; }

// The address a failed dial was aimed at: the resolved one when libcurl got that far.
std::string dialAddress(CURL* easy, const URL& u) {
  char* ip = nullptr;
  long port = 0;
  if (curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr &&
      *ip != '\0' && curl().easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK &&
      port > 0) {
    const std::string addr = ip;
    const bool v6 = addr.find(':') != std::string::npos;
    return (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
  }
  return hostPort(u);
}

// Turns a failed transfer into the text Go's net/http would give for the same failure
// where the cause is clear; otherwise libcurl's own reason follows the method and URL.
std::string transportError(CURLcode rc, CURL* easy, const char* errbuf, Method method,
                           const URL& u) {
  const std::string prefix = errorOp(method) + " " + base::quoteArg(u.redacted()) + ": ";
  long osErr = 0;
  curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  long status = 0;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const std::string reason = errbuf[0] != '\0' ? errbuf : curl().easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (osErr != 0)
        return prefix + "dial tcp " + dialAddress(easy, u) +
               ": connect: " + base::errnoText(static_cast<int>(osErr));
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      return prefix + "dial tcp: lookup " + hostOnly(u) + ": no such host";
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (status != 0)
        return "context deadline exceeded (Client.Timeout or context cancellation while reading "
               "body)";
      if (connected == 0 && std::strstr(errbuf, "onnect") != nullptr)
        return prefix + "dial tcp " + dialAddress(easy, u) + ": i/o timeout";
      return prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    }
    case CURLE_GOT_NOTHING:
      return prefix + "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";  // Go reports a short body from the body reader, unprefixed
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr != 0)
        return prefix + (rc == CURLE_RECV_ERROR ? "read: " : "write: ") +
               base::errnoText(static_cast<int>(osErr));
      break;
    default:
      break;
  }
  return prefix + reason;
}

}  // namespace

struct Client::Impl {
  Options options;
  // Plain-http exchanges on a fiber go through native::exchange unless a proxy is set: the
  // proxy rules (NO_PROXY and the rest) are libcurl's.
  bool native = true;
  std::once_flag started;
  CURLSH* share = nullptr;

  void start();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
};

namespace {

namespace net = boost::asio;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].unlock();
}

// What one exchange (one request, no redirects followed) left behind.
struct outcome {
  CURLcode rc = CURLE_OK;
  bool canceled = false;
  std::string multiError;
};

// Sets every option of one exchange on a handle that was reset.
void configure(CURL* easy, const Request& request, const Options& o, CURLSH* share, transfer& sink,
               char* errbuf, curl_slist* headers, bool compress) {
  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are checked and followed by Do, one exchange at a time.
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  if (o.timeout.count() > 0)
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.maxBodyBytes != 0)  // refuses an announced length at once; onBody checks the rest
    curl().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::uint64_t>(o.maxBodyBytes, INT64_MAX)));
  // libcurl decodes what it asked to be compressed, so the size limit (onBody) holds for
  // the decoded bytes.
  if (compress) curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepAlive.count()));
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepAlive.count()));
  curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleClose.count()));
  if (share != nullptr) curl().easy_setopt(easy, CURLOPT_SHARE, share);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Large answers arrive in fewer, larger reads: a sixteenth of the system calls of the
  // default buffer.
  curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.method == Method::Post) {
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
  } else {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
}

// The transfers of the fibers on one event loop: a curl multi handle driven by the loop's
// own readiness events and timers, so a waiting transfer holds a socket, not a thread. Its
// connections are kept for the next calls on the same loop and closed once idle for the
// idle limit. It lives and dies with the loop's io_context.
class CurlLoop final : public net::execution_context::service {
 public:
  static net::execution_context::id id;

  // One transfer in flight: shared with a stop request, which may come from any thread.
  struct Pending {
    CURL* easy = nullptr;
    fiber::Resume resume;
    bool done = false;
    outcome result;
  };

  explicit CurlLoop(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  // The loop of the running fiber's io_context, made on first use there.
  static CurlLoop& forThisFiber() {
    const net::any_io_executor& ex = fiber::executor();
    auto& loop = net::use_service<CurlLoop>(net::query(ex, net::execution::context));
    if (!loop.timer_) {
      loop.exec_ = ex;
      loop.timer_.emplace(ex);
      loop.idle_.emplace(ex);
    }
    return loop;
  }

  const net::any_io_executor& executor() const { return exec_; }

  CURL* takeHandle() {
    if (!handles_.empty()) {
      CURL* easy = handles_.back();
      handles_.pop_back();
      curl().easy_reset(easy);
      return easy;
    }
    return curl().easy_init();
  }
  void giveHandle(CURL* easy) { handles_.push_back(easy); }

  // Sets the options that tie a handle's sockets to this loop.
  void adopt(CURL* easy, Pending* p) {
    curl().easy_setopt(easy, CURLOPT_PRIVATE, p);
    curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
    curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  }

  // Starts p; p->resume is called once it has ended.
  void start(const std::shared_ptr<Pending>& p, std::chrono::seconds idleClose) {
    idleClose_ = idleClose;
    if (multi_ == nullptr && !open()) {
      finish(*p, outcome{.multiError = "cannot create a libcurl handle"});
      return;
    }
    if (CURLMcode mc = curl().multi_add_handle(multi_, p->easy); mc != CURLM_OK) {
      finish(*p, outcome{.multiError = curl().multi_strerror(mc)});
      return;
    }
    ++running_;
    live_.emplace(p->easy, p);
  }

  // Ends p at once, if it is still running; its connection is closed, not pooled.
  void cancel(const std::shared_ptr<Pending>& p) {
    if (p->done) return;
    curl().multi_remove_handle(multi_, p->easy);
    live_.erase(p->easy);
    --running_;
    finish(*p, outcome{.canceled = true});
    noteIdle();
  }

 private:
  struct Sock {
    explicit Sock(const net::any_io_executor& ex, curl_socket_t s) : d(ex, s), fd(s) {}
    net::posix::stream_descriptor d;
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_IN / OUT bits
    bool reading = false, writing = false, gone = false;
  };

  void shutdown() override {
    for (auto& [fd, s] : socks_) {
      s->gone = true;
      s->d.release();
    }
    socks_.clear();
    for (auto& [easy, p] : live_) curl().multi_remove_handle(multi_, easy);
    live_.clear();
    close();
    for (CURL* easy : handles_) curl().easy_cleanup(easy);
    handles_.clear();
    timer_.reset();
    idle_.reset();
  }

  bool open() {
    multi_ = curl().multi_init();
    if (multi_ == nullptr) return false;
    curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // Closes every pooled connection with the multi handle that keeps them.
  void close() {
    if (multi_ == nullptr) return;
    curl().multi_cleanup(multi_);
    multi_ = nullptr;
  }

  // The fiber goes on in a turn of the loop of its own: resumed from here it would run, and
  // might start its next transfer, in the middle of this loop's dealings with libcurl.
  void finish(Pending& p, outcome result) {
    p.done = true;
    p.result = std::move(result);
    net::post(exec_, [resume = std::move(p.resume)] { resume(); });
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<CurlLoop*>(self)->watch(fd, what);
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* self) {
    static_cast<CurlLoop*>(self)->arm(ms);
    return 0;
  }

  // libcurl closes its sockets through here, so the loop lets go of a descriptor before its
  // number can be handed out again.
  static int onClose(void* self, curl_socket_t fd) {
    auto* loop = static_cast<CurlLoop*>(self);
    if (auto it = loop->socks_.find(fd); it != loop->socks_.end()) {
      it->second->gone = true;
      it->second->d.release();
      loop->socks_.erase(it);
    }
    return ::close(fd);
  }

  void watch(curl_socket_t fd, int what) {
    auto it = socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != socks_.end()) it->second->want = 0;  // kept until libcurl closes it
      return;
    }
    if (it == socks_.end()) it = socks_.emplace(fd, std::make_shared<Sock>(exec_, fd)).first;
    const std::shared_ptr<Sock>& s = it->second;
    s->want = what;
    if (what & CURL_POLL_IN) waitFor(s, true);
    if (what & CURL_POLL_OUT) waitFor(s, false);
  }

  void waitFor(const std::shared_ptr<Sock>& s, bool read) {
    bool& waiting = read ? s->reading : s->writing;
    if (waiting) return;
    waiting = true;
    const int event = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    auto onReady = [this, s, read, event](const boost::system::error_code& ec) {
      (read ? s->reading : s->writing) = false;
      if (ec || s->gone) return;
      act(s->fd, event);
      if (!s->gone && (s->want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) waitFor(s, read);
    };
    // The loop registers descriptors edge-triggered: readiness that came while nobody waited
    // is not reported again, so look first.
    pollfd pfd{s->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&pfd, 1, 0) > 0) {
      net::post(exec_, [onReady] { onReady({}); });
      return;
    }
    s->d.async_wait(
        read ? net::posix::descriptor_base::wait_read : net::posix::descriptor_base::wait_write,
        onReady);
  }

  void arm(long ms) {
    if (ms < 0) {
      timer_->cancel();
      return;
    }
    if (ms == 0) {  // "at once": a queued call costs less than arming the timer
      net::post(exec_, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
      return;
    }
    timer_->expires_after(std::chrono::milliseconds(ms));
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t fd, int event) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl().multi_socket_action(multi_, fd, event, &running);
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = live_.find(easy);
      curl().multi_remove_handle(multi_, easy);
      if (it == live_.end()) continue;
      std::shared_ptr<Pending> p = std::move(it->second);
      live_.erase(it);
      --running_;
      finish(*p, outcome{.rc = rc});
    }
    noteIdle();
  }

  // With no transfer left, closes the pooled connections once they have been idle for the
  // limit. (While transfers keep coming, libcurl itself drops connections older than that.)
  // One timer serves many transfers: it is armed when none is, and looks again when it fires.
  void noteIdle() {
    if (running_ != 0 || multi_ == nullptr || idleClose_.count() <= 0) return;
    lastDone_ = std::chrono::steady_clock::now();
    if (!idleArmed_) armIdle(idleClose_);
  }

  void armIdle(std::chrono::steady_clock::duration after) {
    idleArmed_ = true;
    idle_->expires_after(after);
    idle_->async_wait([this](const boost::system::error_code& ec) {
      idleArmed_ = false;
      if (ec || multi_ == nullptr) return;
      const auto quiet = std::chrono::steady_clock::now() - lastDone_;
      if (running_ == 0 && quiet >= idleClose_) {
        close();
      } else {
        armIdle(running_ == 0 ? idleClose_ - quiet : idleClose_);
      }
    });
  }

  net::any_io_executor exec_;
  std::optional<net::steady_timer> timer_;
  std::optional<net::steady_timer> idle_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::map<CURL*, std::shared_ptr<Pending>> live_;
  std::vector<CURL*> handles_;
  int running_ = 0;
  std::chrono::seconds idleClose_{90};
  std::chrono::steady_clock::time_point lastDone_;
  bool idleArmed_ = false;
};

net::execution_context::id CurlLoop::id;

// Whether to ask for gzip. libcurl connects by itself, so Auto judges by the host as named:
// a loopback address or localhost.
bool wantsCompression(Compression c, const URL& u) {
  if (c != Compression::Auto) return c == Compression::On;
  const std::string host = hostOnly(u);
  if (host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]")
    return false;
  return true;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string overBudgetText(const std::string& prefix, const Options& o) {
  const std::uint64_t limit = o.bodyBudget ? o.bodyBudget->limit() : 0;
  return prefix + "answers being read would hold more than " + std::to_string(limit) + " bytes" +
         o.budgetHint;
}

Client::Client(Options options) : impl(std::make_unique<Impl>()) {
  impl->options = options;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') impl->native = false;
  }
}

// libcurl and its TLS library are set up on the first request, not at construction: a
// server that is only asked for cached or constant answers never pays their memory.
void Client::Impl::start() {
  std::call_once(started, [this] {
    // Name lookups and TLS sessions are safe to share between threads; connections are
    // kept per event loop (see CurlLoop).
    share = curl().share_init();
    if (share != nullptr) {
      curl().share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
      curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
      curl().share_setopt(share, CURLSHOPT_USERDATA, &shareLocks);
      curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  });
}

Client::~Client() {
  if (impl->share != nullptr) curl().share_cleanup(impl->share);
}

std::string headerFault(std::string_view name, std::string_view value) {
  if (name.empty()) return "empty header name";
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kTokenPunct.find(c) == std::string_view::npos)
      return "invalid header name " + base::quote(name);
  }
  // Framing, and what the client negotiates itself: compression (Accept-Encoding, TE), an
  // interim answer (Expect) or another protocol (Upgrade) would change how the answer must
  // be read.
  static constexpr std::string_view kOwned[] = {
      "host",   "content-length", "transfer-encoding", "connection", "accept-encoding", "te",
      "expect", "upgrade"};
  for (std::string_view owned : kOwned)
    if (name.size() == owned.size() && std::equal(name.begin(), name.end(), owned.begin(),
                                                  [](char a, char b) { return (a | 0x20) == b; }))
      return "header " + base::quote(name) + " is set by the client itself";
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "header " + base::quote(name) + ": value holds CR, LF or NUL";
  // Other control characters go out raw and are refused or misread by the servers between.
  for (const char c : value)
    if ((c >= 0 && c < 0x20 && c != '\t') || c == 0x7f)
      return "header " + base::quote(name) + ": value holds a control character";
  return {};
}

base::Result<Response> Client::Do(std::stop_token stop, const Request& request) const {
  if (!fiber::inFiber()) {
    // A caller on a plain thread waits on a loop of its own, so every exchange takes the one
    // path a served call takes.
    std::optional<base::Result<Response>> out;
    fiber::runHere([&] { out.emplace(Do(stop, request)); });
    return std::move(*out);
  }
  const Observer* observer = impl->options.observer.get();
  if (observer == nullptr) return exchange(stop, request);
  const auto started = std::chrono::steady_clock::now();
  auto got = exchange(stop, request);
  Exchange seen;
  seen.elapsed = std::chrono::steady_clock::now() - started;
  if (got) {
    seen.outcome = Exchange::Outcome::Answered;
    seen.status = got->status;
  } else if (stop.stop_requested() || got.error().text == "context canceled") {
    seen.outcome = Exchange::Outcome::Canceled;
  } else if (got.error().text.find("deadline exceeded") != std::string::npos ||
             got.error().text.ends_with(": i/o timeout")) {
    seen.outcome = Exchange::Outcome::TimedOut;
  }
  observer->exchanged(request, seen);
  return got;
}

base::Result<Response> Client::exchange(std::stop_token stop, const Request& request) const {
  if (stop.stop_requested()) return base::fail("context canceled");
  auto parsed = parseURL(request.url);
  if (!parsed) return std::unexpected(parsed.error());
  const URL origin = *parsed;
  const std::string prefix =
      errorOp(request.method) + " " + base::quoteArg(origin.redacted()) + ": ";
  if (origin.scheme != "http" && origin.scheme != "https")
    return base::fail(prefix + "unsupported protocol scheme " + base::quote(origin.scheme));
  if (origin.host.empty()) return base::fail(prefix + "http: no Host in request URL");
  const std::string originKey = origin.scheme + "://" + hostPort(origin);
  // A line break in a header would let its value write further headers or a request of its
  // own.
  for (const Header& h : request.headers) {
    auto bad = [](const std::string& s) {
      return s.find_first_of("\r\n\0"sv) != std::string::npos;
    };
    if (h.name.empty() || bad(h.name) || h.name.find(':') != std::string::npos)
      return base::fail(prefix + "net/http: invalid header field name " + base::quote(h.name));
    if (bad(h.value))
      return base::fail(prefix + "net/http: invalid header field value for " + base::quote(h.name));
  }

  const Options& o = impl->options;
  Request current = request;
  URL u = origin;
  for (int hops = 0;; ++hops) {
    // Made for libcurl only (the own path writes its headers itself), so that a server
    // that never needs libcurl never loads it.
    headerList headers;
    auto curlHeaders = [&] {
      for (const Header& h : o.headers)
        if (!headers.add(h.name + ": " + h.value)) return false;
      for (const Header& h : current.headers)
        if (!headers.add(h.name + ": " + h.value)) return false;
      // libcurl would otherwise wait for "100 Continue" before sending a large body.
      return headers.add("Expect:");
    };

    Response response;
    BodyAccount account(o.bodyBudget.get());
    transfer sink{&response.body, nullptr, false, o.maxBodyBytes, false, &account, false};
    char errbuf[CURL_ERROR_SIZE] = {};
    outcome out;
    std::string redirect;
    // Reads what the exchange left on the handle before the handle is reused.
    auto collect = [&](CURL* easy) {
      if (out.canceled || !out.multiError.empty() || out.rc != CURLE_OK) return;
      long status = 0;
      curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
      char* type = nullptr;
      if (curl().easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        response.contentType = type;
      char* location = nullptr;
      if (isRedirect(response.status) &&
          curl().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
          location != nullptr)
        redirect = location;
    };
    std::string failure;
    auto describe = [&](CURL* easy) {
      if (out.canceled)
        failure = "context canceled";
      else if (!out.multiError.empty())
        failure = prefix + out.multiError;
      else if (sink.overBudget)
        failure = overBudgetText(prefix, o);
      else if (sink.tooLarge || out.rc == CURLE_FILESIZE_EXCEEDED)
        failure = prefix + "response body larger than " + std::to_string(o.maxBodyBytes) +
                  " bytes" + o.bodyLimitHint;
      else if (out.rc != CURLE_OK)
        failure = transportError(out.rc, easy, errbuf, current.method, u);
    };

    if (impl->native && native::suits(u)) {
      auto got = native::exchange(stop, current, u, o);
      if (!got) return std::unexpected(got.error());
      response = std::move(got->response);
      redirect = std::move(got->location);
    } else if (!curl().loaded) {
      return base::fail(curl().error);
    } else {
      impl->start();
      if (!curlHeaders()) return base::fail(prefix + "out of memory");
      CurlLoop& loop = CurlLoop::forThisFiber();
      CURL* easy = loop.takeHandle();
      if (easy == nullptr) return base::fail(prefix + "cannot create a libcurl handle");
      sink.easy = easy;
      configure(easy, current, o, impl->share, sink, errbuf, headers.list,
                wantsCompression(o.compression, u));
      auto pending = std::make_shared<CurlLoop::Pending>();
      pending->easy = easy;
      loop.adopt(easy, pending.get());
      {
        // A stop may come from any thread: the loop's own thread ends the transfer.
        std::stop_callback onStop(stop, [&loop, pending] {
          net::post(loop.executor(), [&loop, pending] { loop.cancel(pending); });
        });
        fiber::suspend([&](fiber::Resume resume) {
          pending->resume = std::move(resume);
          loop.start(pending, o.idleClose);
        });
      }
      out = pending->result;
      collect(easy);
      describe(easy);
      curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
      curl().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      // The loop's handles outlive this client: one still attached to its share would keep
      // the share from being cleaned up with the client.
      curl().easy_setopt(easy, CURLOPT_SHARE, nullptr);
      loop.giveHandle(easy);
    }
    if (!failure.empty()) return base::fail(failure);

    if (!redirect.empty()) {
      const std::string here = errorOp(current.method) + " " + base::quote(u.redacted()) + ": ";
      if (hops == 10) return base::fail(here + "stopped after 10 redirects");
      auto next = parseURL(redirect);
      if (!next) return base::fail(here + "invalid redirect location");
      if (next->scheme + "://" + hostPort(*next) != originKey)
        return base::fail(here + "redirect to " + base::quote(next->redacted()) +
                          " refused: only the same scheme, host and port are followed");
      // As browsers and Go do: 303, and 301/302 after a POST, continue as a GET.
      if (response.status == 303 ||
          (current.method == Method::Post && (response.status == 301 || response.status == 302))) {
        current.method = Method::Get;
        current.body.clear();
        std::erase_if(current.headers, [](const Header& h) {
          return h.name.size() == 12 && (h.name[0] == 'C' || h.name[0] == 'c') &&
                 std::equal(h.name.begin(), h.name.end(), "Content-Type",
                            [](char a, char b) { return (a | 0x20) == (b | 0x20); });
        });
      }
      current.url = redirect;
      u = std::move(*next);
      continue;
    }
    if (response.body.capacity() < response.body.size() + ResponseReader::kBodyPadding)
      response.body.reserve(response.body.size() + ResponseReader::kBodyPadding);
    return response;
  }
}

}  // namespace httpclient
