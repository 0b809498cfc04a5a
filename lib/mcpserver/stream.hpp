#pragma once

// The event streams of the Streamable HTTP transport and the requests whose answers they
// carry. A session holds its requests in flight and its GET stream; the handler writes the
// streams.

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace mcpserver::streamable {

namespace net = boost::asio;

struct InFlight;

// One open server-sent-event stream. It belongs to its connection's thread: its members
// are touched only there, and other threads reach it through post().
struct Stream : std::enable_shared_from_this<Stream> {
  explicit Stream(const net::any_io_executor& ex) : exec(ex), timer(ex) {}

  template <class F>
  void post(F&& f) {
    net::post(exec, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      f(*self);
      self->timer.cancel();  // wakes the writer to look at what changed
    });
  }

  net::any_io_executor exec;
  net::steady_timer timer;
  std::deque<std::string> ready;  // events not yet written
  int pending = 0;                // requests still without an answer
  bool clientGone = false;
  bool ended = false;  // the server ends the stream (its session was deleted)
  std::vector<std::shared_ptr<InFlight>> requests;
};

// A request being served. Its answer is delivered at most once: a cancelled request
// delivers none and whatever its handler returns later is dropped.
struct InFlight {
  nlohmann::json id;  // the request's, for an answer made without its handler
  std::stop_source stop;
  std::atomic<bool> finished{false};
  // Weak: the stream owns its requests, and an answer for a stream that is gone has nowhere
  // to go.
  std::weak_ptr<Stream> stream;

  void finish(std::optional<std::string> event) {
    if (finished.exchange(true)) return;
    auto target = stream.lock();
    if (!target) return;
    target->post([ev = std::move(event)](Stream& s) mutable {
      if (ev) s.ready.push_back(std::move(*ev));
      --s.pending;
    });
  }
  void cancel() {
    stop.request_stop();
    finish(std::nullopt);
  }
};

}  // namespace mcpserver::streamable
