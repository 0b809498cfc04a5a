#pragma once

#include <functional>
#include <memory>

namespace mcpserver {

// WorkerPool runs tasks on threads of their own, so a handler that waits on a slow store
// never holds up the I/O threads or another call. Threads are reused while tasks keep
// coming, a new one starts whenever none is free, and a thread idle for a minute ends.
// Threads keep the pool's state alive, so the pool may be dropped while tasks still run.
class WorkerPool {
 public:
  struct State;

  WorkerPool();
  void submit(std::function<void()> task);
  // Waits until every submitted task has finished.
  void drain();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mcpserver
