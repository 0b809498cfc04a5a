#include "lib/httpclient/client.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <curl/curl.h>

#include "lib/base/quote.hpp"
#include "lib/httpclient/curl_api.hpp"
#include "lib/httpclient/url.hpp"

namespace httpclient {
namespace {

// Room left after a body so a JSON parser that reads ahead in blocks needs no copy.
constexpr std::size_t kBodyPadding = 64;
// Bytes read from the connection at a time.
constexpr long kReadBuffer = 256 << 10;
// A Content-Length above this is not trusted for reserving memory up front.
constexpr curl_off_t kMaxReserve = 64 << 20;

// A slot is one transfer's worth of libcurl state: an easy handle and the multi handle that
// drives it. Each multi keeps its own connection cache, so a slot serves one call at a time
// and its connections go back to the pool with it. libcurl does not support one connection
// cache shared by threads that run transfers at the same time, hence slots rather than a
// shared cache.
struct slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  slot() : easy(curl().easy_init()), multi(curl().multi_init()) {}
  ~slot() {
    if (easy != nullptr) curl().easy_cleanup(easy);
    if (multi != nullptr) curl().multi_cleanup(multi);
  }
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;
};

struct transfer {
  std::string* body = nullptr;
  CURL* easy = nullptr;
  bool reserved = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t n = size * count;
  try {
    if (!t->reserved) {
      t->reserved = true;
      curl_off_t length = -1;
      if (curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0 && length <= kMaxReserve)
        t->body->reserve(static_cast<std::size_t>(length) + kBodyPadding);
    }
    // Grow with room for the padding, so the finished body never needs a last copy.
    std::string& body = *t->body;
    const std::size_t need = body.size() + n + kBodyPadding;
    if (body.capacity() < need) body.reserve(std::max(need, body.capacity() * 2));
    body.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

struct headerList {
  curl_slist* list = nullptr;
  ~headerList() { curl().slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl().slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Go's url.Error names the operation with the method in title case: "Get", "Post".
std::string errorOp(Method m) { return m == Method::Post ? "Post" : "Get"; }

// Go writes system error texts in lower case ("connection refused").
std::string errnoText(long err) {
  std::string text = std::strerror(static_cast<int>(err));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string hostPort(const URL& u) {
  std::string host = u.host;
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  const bool bracketed = !host.empty() && host[0] == '[';
  const std::size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string::npos && (!bracketed || colon > host.rfind(']'));
  if (!hasPort) host += u.scheme == "https" ? ":443" : ":80";
  return host;
}

std::string hostOnly(const URL& u) {
  std::string host = hostPort(u);
  host.erase(host.rfind(':'));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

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
        return prefix + "dial tcp " + dialAddress(easy, u) + ": connect: " + errnoText(osErr);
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
    case CURLE_TOO_MANY_REDIRECTS:
      return prefix + "stopped after 10 redirects";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErr != 0)
        return prefix + (rc == CURLE_RECV_ERROR ? "read: " : "write: ") + errnoText(osErr);
      break;
    default:
      break;
  }
  return prefix + reason;
}

}  // namespace

struct Client::Impl {
  Options options;
  std::once_flag started;
  CURLSH* share = nullptr;

  void start();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMu;
  std::vector<std::unique_ptr<slot>> pool;  // idle slots; the last one was used most recently

  std::unique_ptr<slot> acquire() {
    {
      std::lock_guard lock(poolMu);
      if (!pool.empty()) {
        std::unique_ptr<slot> s = std::move(pool.back());
        pool.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<slot>();
    if (s->easy == nullptr || s->multi == nullptr) return nullptr;
    return s;
  }

  void release(std::unique_ptr<slot> s) {
    std::lock_guard lock(poolMu);
    pool.push_back(std::move(s));
  }
};

namespace {

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

Client::Client(Options options) : impl(std::make_unique<Impl>()) { impl->options = options; }

// libcurl and its TLS library are set up on the first request, not at construction: a
// server that is only asked for cached or constant answers never pays their memory.
void Client::Impl::start() {
  std::call_once(started, [this] {
    // Name lookups and TLS sessions are safe to share between threads; connections are not
    // (see slot).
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
  impl->pool.clear();  // every easy handle lets go of the share before it is cleaned up
  if (impl->share != nullptr) curl().share_cleanup(impl->share);
}

base::Result<Response> Client::Do(std::stop_token stop, const Request& request) const {
  if (stop.stop_requested()) return base::fail("context canceled");
  if (!curl().loaded) return base::fail(curl().error);
  impl->start();
  auto parsed = parseURL(request.url);
  if (!parsed) return std::unexpected(parsed.error());
  const URL& u = *parsed;
  const std::string prefix = errorOp(request.method) + " " + base::quoteArg(u.redacted()) + ": ";
  if (u.scheme != "http" && u.scheme != "https")
    return base::fail(prefix + "unsupported protocol scheme " + base::quote(u.scheme));
  if (u.host.empty()) return base::fail(prefix + "http: no Host in request URL");

  headerList headers;
  for (const Header& h : request.headers)
    if (!headers.add(h.name + ": " + h.value)) return base::fail(prefix + "out of memory");
  // libcurl would otherwise wait for "100 Continue" before sending a large body.
  if (!headers.add("Expect:")) return base::fail(prefix + "out of memory");

  std::unique_ptr<slot> s = impl->acquire();
  if (s == nullptr) return base::fail(prefix + "cannot create a libcurl handle");
  CURL* easy = s->easy;
  CURLM* multi = s->multi;
  const Options& o = impl->options;

  Response response;
  transfer sink{&response.body, easy};
  char errbuf[CURL_ERROR_SIZE] = {};
  // Reset keeps the handle's connections and caches but forgets the last call's options.
  curl().easy_reset(easy);
  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  if (o.timeout.count() > 0)
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepAlive.count()));
  curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepAlive.count()));
  curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleClose.count()));
  if (impl->share != nullptr) curl().easy_setopt(easy, CURLOPT_SHARE, impl->share);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Large answers arrive in fewer, larger reads: a sixteenth of the system calls of the
  // default buffer.
  curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (request.method == Method::Post) {
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
  } else {
    curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = CURLE_OK;
  bool canceled = false;
  std::string multiError;
  if (CURLMcode mc = curl().multi_add_handle(multi, easy); mc != CURLM_OK) {
    multiError = curl().multi_strerror(mc);
  } else {
    {
      // The wake-up breaks curl_multi_poll's wait, so a stop is seen within microseconds
      // rather than at the next socket event.
      std::stop_callback wake(stop, [multi] { curl().multi_wakeup(multi); });
      for (;;) {
        if (stop.stop_requested()) {
          canceled = true;
          break;
        }
        int running = 0;
        CURLMcode step = curl().multi_perform(multi, &running);
        if (step == CURLM_OK && running == 0) break;
        if (step == CURLM_OK) step = curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (step != CURLM_OK) {
          multiError = curl().multi_strerror(step);
          break;
        }
      }
    }
    if (!canceled && multiError.empty()) {
      int queued = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
    }
    // Removing an unfinished transfer closes its connection instead of pooling it.
    curl().multi_remove_handle(multi, easy);
  }

  std::string failure;
  if (canceled) {
    failure = "context canceled";
  } else if (!multiError.empty()) {
    failure = prefix + multiError;
  } else if (rc != CURLE_OK) {
    failure = transportError(rc, easy, errbuf, request.method, u);
  } else {
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* type = nullptr;
    if (curl().easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
      response.contentType = type;
  }
  // The handle must not point at this call's buffers once it is back in the pool.
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  impl->release(std::move(s));
  if (!failure.empty()) return base::fail(failure);
  if (response.body.capacity() < response.body.size() + kBodyPadding)
    response.body.reserve(response.body.size() + kBodyPadding);
  return response;
}

}  // namespace httpclient
