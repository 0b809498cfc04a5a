#include "lib/fiber/fiber.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TAPWIRE_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAPWIRE_FIBER_ASAN 1
#endif
#endif
#if defined(TAPWIRE_FIBER_ASAN)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace fiber {
namespace {

// Deep enough for argument decoding at the deepest nesting the server accepts; sanitizer
// builds use far larger frames.
#if defined(TAPWIRE_FIBER_ASAN)
constexpr std::size_t kStackSize = std::size_t{8} << 20;
#else
constexpr std::size_t kStackSize = std::size_t{1} << 20;
#endif
// Stacks kept per thread for the next fibers: mapping, faulting in and unmapping one per call
// costs more than the call's own work (an unmap interrupts every core), so enough are kept
// for the calls a busy loop runs at once. A kept stack holds only the pages its fibers
// touched, a few tens of kilobytes.
constexpr std::size_t kCachedStacks = 64;

std::size_t pageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// A stack with an inaccessible page below it, so an overflow faults instead of writing over
// other memory.
struct Stack {
  void* base = nullptr;  // the guard page
  std::size_t mapped = 0;

  void* bottom() const { return static_cast<char*>(base) + pageSize(); }
  std::size_t size() const { return mapped - pageSize(); }
};

Stack mapStack() {
  Stack s;
  s.mapped = kStackSize + pageSize();
  void* p = ::mmap(nullptr, s.mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return {};
  ::mprotect(p, pageSize(), PROT_NONE);
  s.base = p;
  return s;
}

struct StackCache {
  std::vector<Stack> free;
  ~StackCache() {
    for (const Stack& s : free) ::munmap(s.base, s.mapped);
  }
  Stack take() {
    if (free.empty()) return mapStack();
    Stack s = free.back();
    free.pop_back();
    return s;
  }
  void give(const Stack& s) {
#if defined(TAPWIRE_FIBER_ASAN)
    // A fiber that ended left the frames it never returned from marked; the next one starts
    // on a clean stack.
    __asan_unpoison_memory_region(s.bottom(), s.size());
#endif
    if (free.size() < kCachedStacks) {
      free.push_back(s);
    } else {
      ::munmap(s.base, s.mapped);
    }
  }
};

thread_local StackCache stacks;

#if defined(TAPWIRE_FIBER_ASAN)
// The sanitizer's own swapcontext warns on stderr that it cannot follow switches; every
// switch here is announced to it (startSwitch/finishSwitch), so the C library's is called.
int swap(ucontext_t* from, const ucontext_t* to) {
  using Fn = int (*)(ucontext_t*, const ucontext_t*);
  static const Fn real = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* sym = libc != nullptr ? ::dlsym(libc, "swapcontext") : nullptr;
    return sym != nullptr ? reinterpret_cast<Fn>(sym) : &::swapcontext;
  }();
  return real(from, to);
}
#else
int swap(ucontext_t* from, const ucontext_t* to) { return ::swapcontext(from, to); }
#endif

struct Fiber {
  net::any_io_executor exec;
  std::function<void()> fn;
  Stack stack;
  std::thread::id owner;  // the thread that runs exec's handlers
  ucontext_t ctx{};
  ucontext_t caller{};
  bool done = false;
#if defined(TAPWIRE_FIBER_ASAN)
  void* fakeStack = nullptr;
  const void* callerBottom = nullptr;
  std::size_t callerSize = 0;
#endif
};

thread_local Fiber* current = nullptr;

// Every fiber not yet ended. A fiber still waiting when its event loop is torn down is
// never resumed; listed here it is not taken for a leak, and it can be counted.
struct Registry {
  std::mutex mu;
  std::unordered_set<Fiber*> live;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: fibers may end during exit
  return *r;
}

// The sanitizer must be told of every switch, or it takes the other stack's frames for
// overflows of this one.
void startSwitch([[maybe_unused]] void** save, [[maybe_unused]] const void* bottom,
                 [[maybe_unused]] std::size_t size) {
#if defined(TAPWIRE_FIBER_ASAN)
  __sanitizer_start_switch_fiber(save, bottom, size);
#endif
}

void finishSwitch([[maybe_unused]] void* save, [[maybe_unused]] const void** bottom,
                  [[maybe_unused]] std::size_t* size) {
#if defined(TAPWIRE_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(save, bottom, size);
#endif
}

void entry() {
  Fiber* f = current;
#if defined(TAPWIRE_FIBER_ASAN)
  finishSwitch(nullptr, &f->callerBottom, &f->callerSize);
#endif
  try {
    f->fn();
  } catch (...) {
  }
  f->fn = nullptr;  // whatever it holds goes while the fiber can still be resumed from it
  f->done = true;
#if defined(TAPWIRE_FIBER_ASAN)
  startSwitch(nullptr, f->callerBottom, f->callerSize);  // this stack's frames are gone
#endif
  swap(&f->ctx, &f->caller);
}

// Runs f on this thread until it suspends or ends.
void switchIn(Fiber* f) {
  Fiber* outer = current;  // a fiber is never started from inside another, but be safe
  current = f;
  [[maybe_unused]] void* fake = nullptr;
  startSwitch(&fake, f->stack.bottom(), f->stack.size());
  swap(&f->caller, &f->ctx);
  finishSwitch(fake, nullptr, nullptr);
  current = outer;
  if (f->done) {
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      r.live.erase(f);
    }
    stacks.give(f->stack);
    delete f;
  }
}

// The pool threads' nice value: well below the event loops, yet never starved.
constexpr int kPoolNice = 10;

// A fixed pool for offloaded work, started on first use.
class Pool {
 public:
  Pool() {
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    // Offloaded work is bulk work: on a busy machine the event loops, which every connection
    // waits on, get the processor first. Failing to lower it changes nothing but that.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kPoolNice);
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {  // a task that throws must not take the pool's thread with it
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void spawn(const net::any_io_executor& ex, std::function<void()> fn) {
  net::post(ex, [ex, fn = std::move(fn)]() mutable {
    Stack stack = stacks.take();
    if (stack.base == nullptr) {
      // No memory for a stack: run in place rather than lose the call.
      try {
        fn();
      } catch (...) {
      }
      return;
    }
    auto* f = new Fiber{
        .exec = ex, .fn = std::move(fn), .stack = stack, .owner = std::this_thread::get_id()};
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      r.live.insert(f);
    }
    ::getcontext(&f->ctx);
    f->ctx.uc_stack.ss_sp = f->stack.bottom();
    f->ctx.uc_stack.ss_size = f->stack.size();
    f->ctx.uc_link = nullptr;
    ::makecontext(&f->ctx, entry, 0);
    switchIn(f);
  });
}

bool inFiber() { return current != nullptr; }

const net::any_io_executor& executor() { return current->exec; }

void suspend(const std::function<void(Resume)>& start) {
  Fiber* f = current;
  // Called from a handler of the fiber's own loop (an I/O completion), the resume switches
  // in at once: the fiber is parked, since only it could have run on this thread meanwhile,
  // and a post would cost another turn of the loop. Called from elsewhere, or from inside a
  // fiber (start itself may call it before the fiber has switched out), it is posted to the
  // fiber's executor. Until then the fiber counts as outstanding work of its executor, so an
  // io_context does not run out of work and return while a fiber waits.
  start([f, work = net::prefer(f->exec, net::execution::outstanding_work.tracked)] {
    if (current == nullptr && f->owner == std::this_thread::get_id()) {
      switchIn(f);
      return;
    }
    net::post(work, [f] { switchIn(f); });
  });
#if defined(TAPWIRE_FIBER_ASAN)
  startSwitch(&f->fakeStack, f->callerBottom, f->callerSize);
#endif
  swap(&f->ctx, &f->caller);
#if defined(TAPWIRE_FIBER_ASAN)
  finishSwitch(f->fakeStack, &f->callerBottom, &f->callerSize);
#endif
}

void offload(const std::function<void()>& fn) {
  if (!inFiber()) {
    fn();
    return;
  }
  suspend([&fn](Resume resume) {
    pool().submit([&fn, resume = std::move(resume)] {
      fn();
      resume();
    });
  });
}

bool sleepFor(std::chrono::nanoseconds d, const std::stop_token& stop) {
  if (!inFiber()) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
  }
  struct Wait {
    explicit Wait(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    Resume resume;
    bool stopped = false;
    void end(bool byStop) {
      if (!resume) return;  // the other way came first
      stopped = byStop;
      auto r = std::move(resume);
      resume = nullptr;
      r();
    }
  };
  auto w = std::make_shared<Wait>(executor());
  {
    // Both ways end on the fiber's own thread, so they need no lock between them.
    std::stop_callback onStop(stop, [w, ex = executor()] { net::post(ex, [w] { w->end(true); }); });
    suspend([&](Resume resume) {
      w->resume = std::move(resume);
      w->timer.expires_after(d);
      w->timer.async_wait([w](const boost::system::error_code& ec) {
        if (!ec) w->end(false);
      });
    });
  }
  w->timer.cancel();
  return w->stopped;
}

void runHere(const std::function<void()>& fn) {
  if (inFiber()) {
    fn();
    return;
  }
  thread_local net::io_context loop(1);
  bool done = false;
  spawn(loop.get_executor(), [&] {
    try {
      fn();
    } catch (...) {  // as with spawn: nothing escapes a fiber
    }
    done = true;
  });
  // run_one, not run: a pooled connection's idle timer would keep run from returning.
  while (!done) {
    if (loop.stopped()) loop.restart();
    loop.run_one();
  }
}

std::size_t live() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.live.size();
}

}  // namespace fiber
