#include "cmd/mcp/main.hpp"

#include <chrono>

#include "internal/platform/heap/heap.hpp"

int main() {
  heap::keepFreedMemory();  // before any thread starts
  // Freed memory stays for the next call; two quiet seconds with more than 1 MiB free
  // give it back.
  heap::startTrimmer(std::chrono::seconds(2), std::size_t{1} << 20);
  return tapwire::runMain();
}
