#pragma once

// Fibers: functions that run on a stack of their own and can wait for I/O without holding an
// OS thread. A tool handler is ordinary blocking code; run on a fiber, its store requests
// suspend the fiber instead of the thread, so hundreds of calls waiting on a slow store cost
// stacks, not threads, and the thread keeps serving other connections meanwhile.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

namespace fiber {

namespace net = boost::asio;

// Starts fn on a new fiber. The fiber runs, and is resumed, only through ex, which must run
// its handlers on one OS thread (a single-threaded io_context, or a strand of one), so a fiber
// never moves between threads. fn must not throw; anything it throws ends the fiber quietly.
void spawn(const net::any_io_executor& ex, std::function<void()> fn);

// True on a fiber started by spawn, false on a plain thread.
bool inFiber();

// The executor of the running fiber. Only on a fiber.
const net::any_io_executor& executor();

// Resumes a suspended fiber; call it exactly once, from any thread.
using Resume = std::function<void()>;

// Calls start with the means to resume the running fiber, then suspends it until that is
// called. start may call resume before it returns, or hand it to another thread. Only on a
// fiber. Called from a handler of the fiber's own event loop, resume runs the fiber at once,
// before it returns: call it last, with nothing of the caller's left to do or to touch.
void suspend(const std::function<void(Resume)>& start);

// Runs fn on a small fixed pool of threads and waits for it: for work too heavy for a
// fiber's event loop, such as decoding an answer of tens of megabytes. On a fiber the fiber
// waits, not its thread; elsewhere fn runs in place.
void offload(const std::function<void()>& fn);

// Waits for d or until stop is requested, whichever comes first; true when stopped. On a
// fiber only the fiber waits; elsewhere the thread does.
bool sleepFor(std::chrono::nanoseconds d, const std::stop_token& stop);

// Runs fn on a fiber of an event loop that the calling thread keeps for itself, and waits for
// it to end: so that code on a plain thread (a start-up check, a test, a tool) waits for I/O
// the one way a served call does. On a fiber fn runs in place. What fn leaves on the loop
// (idle connections, their timers) stays there for the thread's next call.
void runHere(const std::function<void()>& fn);

// runHere for a function with a value: returns what f returns.
template <class F>
auto call(F&& f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  runHere([&] { out.emplace(f()); });
  return std::move(*out);
}

// Fibers started and not yet ended, on every thread.
std::size_t live();

// Runs f through offload when heavy, in place otherwise, and returns what f returns.
template <class F>
auto offloadIf(bool heavy, F&& f) -> decltype(f()) {
  if (!heavy || !inFiber()) return f();
  std::optional<decltype(f())> out;
  offload([&] { out.emplace(f()); });
  return std::move(*out);
}

// Answers at least this large are decoded through offload.
inline constexpr std::size_t kHeavyBytes = std::size_t{1} << 20;

}  // namespace fiber
