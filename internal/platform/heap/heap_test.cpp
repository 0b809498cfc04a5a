#include "internal/platform/heap/heap.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace heap {
namespace {

[[maybe_unused]] long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Freed memory stays in the process while calls come, and goes back once they have stopped.
TEST(HeapTest, KeepsFreedMemoryUntilTheTrimmerGivesItBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
#else
  keepFreedMemory();
  constexpr std::size_t kSize = 96 << 20;
  const long before = rssKiB();
  {
    auto block = std::make_unique<char[]>(kSize);
    std::memset(block.get(), 1, kSize);
  }
  const long kept = rssKiB();
  EXPECT_GT(kept - before, 64 << 10) << "freed memory was handed back at once";
  startTrimmer(std::chrono::milliseconds(20), std::size_t{16} << 20);
  long now = kept;
  for (int i = 0; i < 250 && now - before > 16 << 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = rssKiB();
  }
  EXPECT_LT(now - before, 16 << 10) << "the trimmer did not give the memory back";

  // A cache asked to let go when the heap is quiet: what it held goes back too.
  auto cached = std::make_shared<std::unique_ptr<char[]> >(std::make_unique<char[]>(kSize));
  std::memset(cached->get(), 1, kSize);
  EXPECT_GT(rssKiB() - before, 64 << 10);
  onQuiet([cached] { cached->reset(); });
  now = rssKiB();
  for (int i = 0; i < 250 && now - before > 16 << 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = rssKiB();
  }
  EXPECT_LT(now - before, 16 << 10) << "the cache's memory was not given back";
#endif
}

}  // namespace
}  // namespace heap
