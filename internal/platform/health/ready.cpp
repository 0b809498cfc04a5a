/*
 * Answers the readiness route by sending each configured store a cheap HTTP request and joining
 * the verdicts into one Readiness. check does one of three things: it hands back a result younger
 * than cacheFor, queues the caller behind a round already running, or starts a round. In a round,
 * one fiber per store calls Impl::ask, and the fiber that ends last calls Impl::finish, which
 * stores the result, logs verdict changes and calls every queued callback outside the lock. The
 * handler brings that callback, which may come from another thread, back to the connection's
 * executor through a timer before writing 200 or 503.
 */
#include "internal/platform/health/ready.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/logging/logging.hpp"
#include "lib/fiber/fiber.hpp"
#include "lib/httpclient/url.hpp"
#include "lib/httpserver/conn.hpp"

namespace tapwire::health {
namespace {

namespace net = httpserver::net;
namespace http = httpserver::http;
using Clock = std::chrono::steady_clock;

// Cap in bytes on a failure reason taken from a body: a longer first line keeps 300 bytes and
// gains an ellipsis.
constexpr std::size_t kMaxReason = 300;

// The first line of an answer body, cut short: enough to say why, never a whole page.
std::string firstLine(std::string_view body) {
  // Only the text before the first CR or LF is kept: "store is starting\nsecond line" gives "store
  // is starting", and an empty body gives an empty reason.
  body = body.substr(0, body.find_first_of("\r\n"));
  if (body.size() > kMaxReason) return std::string(body.substr(0, kMaxReason)) + "…";
  return std::string(body);
}

}  // namespace

struct ReadyProbe::Impl {
  struct store {
    Store conf;
    std::atomic<bool> noReadyPath{false};  // /-/ready answered 404 once: query instead
  };
  // A deque, since each element holds a std::atomic, which cannot be moved; emplace_back on a
  // deque never moves the elements already there.
  std::deque<store> stores;
  httpclient::Client client;
  // How long a finished result answers new checks without a new round.
  Clock::duration cacheFor;

  std::mutex mu;  // guards the members below
  bool running = false;
  std::optional<Readiness> last;
  Clock::time_point lastAt;
  std::vector<std::function<void(const Readiness&)>> waiting;
  // Counts rounds started, for tests; it is bumped under mu when a round begins.
  int rounds = 0;
  std::vector<std::string> verdicts;  // of the last round, to log changes only

  Impl(std::vector<Store> s, const httpclient::Options& transport, Clock::duration cache)
      : client(transport), cacheFor(cache) {
    for (auto& conf : s) {
      // Trailing slashes are dropped so that paths such as "/-/ready" join without a double slash.
      conf.baseURL = std::string(httpclient::trimTrailingSlashes(conf.baseURL));
      stores.emplace_back().conf = std::move(conf);
    }
  }

  // "ok", or why the store is not ready.
  std::string ask(store& s) {
    auto get = [&](const std::string& path) {
      return client.Do(
          {}, httpclient::Request{
                  .url = s.conf.baseURL + path, .headers = s.conf.headers, .endpoint = path});
    };
    // A 2xx status gives "ok". Any other status gives "HTTP <status>", plus the body's first line
    // when there is one. A transport failure gives the client's error text.
    auto verdict = [](const base::Result<httpclient::Response>& r) -> std::string {
      if (!r) return r.error().text;
      if (r->status >= 200 && r->status < 300) return "ok";
      std::string why = "HTTP " + std::to_string(r->status);
      if (std::string line = firstLine(r->body); !line.empty()) why += ": " + line;
      return why;
    };
    // A store without the flag is asked only /api/services.
    if (!s.conf.prometheusAPI) return verdict(get("/api/services"));
    // Only a 404 on /-/ready switches the store to the query, both in this round and in every
    // later one. Any other status, or a transport error, is the verdict as it stands.
    if (!s.noReadyPath.load()) {
      auto r = get("/-/ready");
      if (!r || r->status != 404) return verdict(r);
      s.noReadyPath.store(true);
    }
    return verdict(get("/api/v1/query?query=1"));
  }

  void finish(const std::vector<std::string>& got) {
    // Ready starts true, and any store whose verdict is not exactly "ok" clears it; with no stores
    // the result is ready with empty text. text carries each reason, while brief says only ok or
    // not ready.
    Readiness result{true, "", ""};
    for (std::size_t i = 0; i < stores.size(); ++i) {
      const bool ok = got[i] == "ok";
      if (!ok) result.ready = false;
      result.text += stores[i].conf.name + ": " + got[i] + "\n";
      result.brief += stores[i].conf.name + (ok ? ": ok\n" : ": not ready\n");
    }
    // The callbacks and the previous verdicts are taken under the lock. Logging and callbacks then
    // run after it is released, so a callback that calls check again does not block on mu.
    std::vector<std::function<void(const Readiness&)>> done;
    std::vector<std::string> before;
    {
      std::lock_guard lock(mu);
      running = false;
      last = result;
      lastAt = Clock::now();
      done.swap(waiting);
      before = std::exchange(verdicts, got);
    }
    // Once per change, so a prober polling every second does not fill the log.
    for (std::size_t i = 0; i < got.size(); ++i) {
      // After the first round, before is empty: a store that is ok logs nothing, while a failing
      // one is warned. Later, only a verdict that differs from the last round's is logged; for
      // example, "ok" after "HTTP 503" logs store ready.
      if (i < before.size() && before[i] == got[i]) continue;
      if (got[i] == "ok") {
        if (i < before.size()) logging::Info("store ready", {{"store", stores[i].conf.name}});
      } else {
        logging::Warn("store not ready", {{"store", stores[i].conf.name}, {"err", got[i]}});
      }
    }
    for (auto& d : done) d(result);
  }
};

ReadyProbe::ReadyProbe(std::vector<Store> stores, const httpclient::Options& transport,
                       Clock::duration cacheFor)
    : impl_(std::make_shared<Impl>(std::move(stores), transport, cacheFor)) {}

ReadyProbe::~ReadyProbe() = default;

int ReadyProbe::rounds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rounds;
}

void ReadyProbe::check(const net::any_io_executor& ex, std::function<void(const Readiness&)> done) {
  // This copy keeps Impl alive for the fibers even if the ReadyProbe is destroyed during a round.
  std::shared_ptr<Impl> im = impl_;
  {
    std::unique_lock lock(im->mu);
    // A cached result is served only when no round runs and it is younger than cacheFor. With the
    // default 1s, a check 0.4s after the last round gets that round's result; it is copied, and
    // done is called after unlocking.
    if (!im->running && im->last && Clock::now() - im->lastAt < im->cacheFor) {
      Readiness cached = *im->last;
      lock.unlock();
      done(cached);
      return;
    }
    // A caller waits for a running round rather than starting another; only the first caller of a
    // round starts its fibers.
    im->waiting.push_back(std::move(done));
    if (im->running) return;
    im->running = true;
    ++im->rounds;
  }
  // With no stores, no fiber would ever call finish, so the round ends here at once.
  if (im->stores.empty()) {
    im->finish({});
    return;
  }
  // Each store on a fiber of its own, so the slowest one bounds the check, not their sum.
  struct round {
    std::vector<std::string> verdicts;
    // Counts the fibers still running; each fiber writes only its own slot of verdicts.
    std::atomic<std::size_t> left;
    explicit round(std::size_t n) : verdicts(n), left(n) {}
  };
  auto r = std::make_shared<round>(im->stores.size());
  for (std::size_t i = 0; i < im->stores.size(); ++i) {
    fiber::spawn(ex, [im, r, i] {
      try {
        r->verdicts[i] = im->ask(im->stores[i]);
      } catch (const std::exception& e) {
        // A thrown exception becomes that store's verdict instead of leaving the round unfinished.
        r->verdicts[i] = e.what();
      }
      // fetch_sub returns the value before the decrement, so exactly one fiber, the last, sees 1
      // and finishes the round.
      if (r->left.fetch_sub(1) == 1) im->finish(r->verdicts);
    });
  }
}

namespace {

class readyHandler final : public httpserver::StreamHandler {
 public:
  readyHandler(std::shared_ptr<ReadyProbe> probe, httpserver::Guard details)
      : probe_(std::move(probe)), details_(std::move(details)) {}

  net::awaitable<bool> serve(httpserver::Conn& conn) override {
    bool tooLarge = false;
    const bool keep = co_await conn.readBody(0, tooLarge);
    if (conn.closing) co_return false;
    // A server that is stopping should get no new work, whatever the stores say: a balancer
    // that probes here takes it out at once.
    if (conn.stopping()) {
      std::vector<std::pair<std::string_view, std::string_view>> extra;
      extra.emplace_back("Cache-Control", "no-store");
      co_return co_await conn.respond(http::status::service_unavailable,
                                      "text/plain; charset=utf-8", "stopping\n", keep, extra);
    }
    // The answer comes from whichever thread ends the check; it is handed back to this
    // connection's thread, where the wait below ends.
    struct waiter {
      explicit waiter(const net::any_io_executor& ex) : timer(ex) {}
      net::steady_timer timer;
      std::optional<Readiness> result;
    };
    // Shared by the coroutine and the callback, so it outlives whichever of them ends first.
    auto w = std::make_shared<waiter>(conn.stream.get_executor());
    // The timer never expires by itself; only the cancel from the posted callback ends a wait.
    w->timer.expires_at(net::steady_timer::time_point::max());
    probe_->check(conn.stream.get_executor(), [w](const Readiness& r) {
      // Writing result on the connection's own executor keeps every access to it on that one
      // thread.
      net::post(w->timer.get_executor(), [w, r] {
        w->result = r;
        w->timer.cancel();
      });
    });
    // A cancelled wait completes with an error, which redirect_error swallows; the loop ends only
    // once result is set.
    while (!w->result) {
      httpserver::beast::error_code ec;
      co_await w->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    std::vector<std::pair<std::string_view, std::string_view>> extra;
    extra.emplace_back("Cache-Control", "no-store");
    // The full text is sent when there is no guard, or when the guard's call on the request head
    // comes back false, which the tests show for the right bearer token. Otherwise the brief form
    // is sent.
    const bool trusted = !details_ || !details_(httpserver::BeastHead(conn.req()));
    co_return co_await conn.respond(
        w->result->ready ? http::status::ok : http::status::service_unavailable,
        "text/plain; charset=utf-8", trusted ? w->result->text : w->result->brief, keep, extra);
  }

 private:
  std::shared_ptr<ReadyProbe> probe_;
  httpserver::Guard details_;
};

}  // namespace

std::shared_ptr<httpserver::Handler> NewReadyHandler(std::shared_ptr<ReadyProbe> probe,
                                                     httpserver::Guard details) {
  return std::make_shared<readyHandler>(std::move(probe), std::move(details));
}

}  // namespace tapwire::health
