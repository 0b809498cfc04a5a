/*
 * Runs submitted tasks on detached threads that share one State under its mutex. submit queues a
 * task and then either wakes an idle thread or starts a new one. Each thread takes tasks from the
 * front of the queue, and drain blocks until the queue is empty and no task runs.
 */
#include "lib/mcpserver/workers.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace mcpserver {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable drained;
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;
  std::size_t running = 0;
};

namespace {

void work(const std::shared_ptr<WorkerPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->tasks.empty()) {
      ++s->idle;
      const bool got =
          s->cv.wait_for(lock, std::chrono::minutes(1), [&] { return !s->tasks.empty(); });
      --s->idle;
      // The minute passed with nothing queued, so this thread ends.
      if (!got) return;
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    ++s->running;
    lock.unlock();
    task();
    task = nullptr;  // drop captures before taking the lock again
    lock.lock();
    if (--s->running == 0 && s->tasks.empty()) s->drained.notify_all();
  }
}

}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  // An idle thread is woken only when the idle threads cover every queued task; with 1 idle and 2
  // queued, a new thread starts instead.
  if (state_->idle >= state_->tasks.size()) {
    state_->cv.notify_one();
    return;
  }
  lock.unlock();
  std::thread([s = state_] { work(s); }).detach();
}

void WorkerPool::drain() {
  std::unique_lock lock(state_->mu);
  state_->drained.wait(lock, [this] { return state_->running == 0 && state_->tasks.empty(); });
}

}  // namespace mcpserver
