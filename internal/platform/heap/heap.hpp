#pragma once

// How the process keeps and returns freed memory.
//
// glibc gives large blocks back to the system as soon as they are freed (each one of a
// thread's arena is its own mapping), so a large answer pays again for fresh pages on every
// call. On the virtual machines this runs on a fresh page costs more than writing it: a
// trace of 100,000 spans spent most of its time in page faults. The server therefore keeps
// freed memory for the next call, and gives it back once calls have stopped for a while.

#include <chrono>
#include <cstddef>
#include <functional>

namespace heap {

// Serves every allocation from the one heap of the process and never returns memory on its
// own. Call it first thing in main, before any thread starts.
void keepFreedMemory();

// Starts a thread that looks at the heap every period and gives the free memory back to
// the system when more than slack bytes lie free and nothing has been allocated or freed
// since its last look. Call once.
void startTrimmer(std::chrono::milliseconds period, std::size_t slack);

// Adds a function the trimmer calls whenever the heap has been quiet for a period, before it
// gives memory back: a cache of large blocks (such as parsers grown for a large answer)
// lets go of them there, so that an idle server holds no more than it needs. Safe to call
// from any thread, at any time.
void onQuiet(std::function<void()> release);

// Gives the free memory back now.
void trim();

}  // namespace heap
