#include "internal/platform/heap/heap.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <malloc.h>

namespace heap {
namespace {

std::mutex releasersMu;
std::vector<std::function<void()>>& releasers() {
  static auto* all = new std::vector<std::function<void()>>;  // outlives the trimmer thread
  return *all;
}

void release() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(releasersMu);
    now = releasers();
  }
  for (const auto& r : now) r();
}

}  // namespace

void onQuiet(std::function<void()> r) {
  std::lock_guard lock(releasersMu);
  releasers().push_back(std::move(r));
}

void keepFreedMemory() {
  // One arena grows with sbrk and has no size limit; thread arenas are capped at 64 MiB and
  // fall back to a mapping of their own for anything larger.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  // The trimmer decides when to give memory back.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 1 << 20);
}

void startTrimmer(std::chrono::milliseconds period, std::size_t slack) {
  std::thread([period, slack] {
    struct mallinfo2 last {};
    for (;;) {
      std::this_thread::sleep_for(period);
      const struct mallinfo2 now = mallinfo2();
      const bool quiet = now.uordblks == last.uordblks && now.fordblks == last.fordblks;
      last = now;
      if (!quiet) continue;
      release();
      if (mallinfo2().fordblks > slack) malloc_trim(0);
      last = mallinfo2();
    }
  }).detach();
}

void trim() { malloc_trim(0); }

}  // namespace heap
