/*
 * Tests for the fiber library, each driving fibers on a single-threaded io_context. Fibers are
 * spawned first and only start once the loop runs, so every check about threads, order and stacks
 * is made after run returns. The tests cover stacks surviving a wait, a resume made inside start,
 * a resume made from the loop's own handler, offload to the pool, a throw ending only its fiber,
 * and sleepFor ending by time or by stop.
 */
#include "lib/fiber/fiber.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace fiber {
namespace {

// Recurses through frames that the optimiser cannot fold away, to use real stack.
int deep(int n) {
  // Each frame holds 256 bytes, so deep(1000) touches more than 250 KiB of the fiber's stack.
  volatile char pad[256];
  pad[0] = static_cast<char>(n);
  // pad[0] is 0 at the bottom and each level adds 1, so deep(n) returns n.
  return n == 0 ? pad[0] : deep(n - 1) + 1;
}

TEST(FiberTest, ManyFibersWaitOnOneThreadAndEachResumesWhereItStopped) {
  net::io_context ioc(1);
  constexpr int kFibers = 500;
  std::atomic<int> finished{0};
  std::vector<std::thread::id> ranOn(kFibers), resumedOn(kFibers);
  for (int i = 0; i < kFibers; ++i) {
    spawn(ioc.get_executor(), [&, i] {
      EXPECT_TRUE(inFiber());
      ranOn[static_cast<std::size_t>(i)] = std::this_thread::get_id();
      // Checked after the resume: the value must survive the fiber being switched out and back in.
      int local = i * 7;  // lives on the fiber's stack across the wait
      suspend([&](Resume resume) {
        // Resumed from another thread, after a delay, as a store answer would be.
        std::thread([resume = std::move(resume)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          resume();
        }).detach();
      });
      resumedOn[static_cast<std::size_t>(i)] = std::this_thread::get_id();
      EXPECT_EQ(local, i * 7);
      EXPECT_EQ(deep(1000), 1000);
      ++finished;
    });
  }
  // The guard keeps run from returning until every fiber has finished; resetting it lets run end
  // so join returns.
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  const std::thread::id runnerID = runner.get_id();
  while (finished.load() < kFibers) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  work.reset();
  runner.join();
  for (int i = 0; i < kFibers; ++i) {
    EXPECT_EQ(ranOn[static_cast<std::size_t>(i)], runnerID);
    EXPECT_EQ(resumedOn[static_cast<std::size_t>(i)], runnerID);
  }
  EXPECT_FALSE(inFiber());
}

TEST(FiberTest, ResumeCalledBeforeStartReturnsStillSuspendsFirst) {
  net::io_context ioc(1);
  std::vector<int> order;
  spawn(ioc.get_executor(), [&] {
    order.push_back(1);
    suspend([&](Resume resume) {
      // start runs on the fiber, so current is set and resume is posted rather than switched in: 2
      // is pushed and the fiber switches out first. The post queues behind the second fiber's
      // start, giving 1, 2, 4, 3.
      resume();
      order.push_back(2);
    });
    order.push_back(3);
  });
  spawn(ioc.get_executor(), [&] { order.push_back(4); });
  ioc.run();
  // The first fiber's resume was queued behind the second fiber's start.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST(FiberTest, AResumeFromItsLoopsHandlerRunsTheFiberAtOnceAndItMayWaitAgainFromThere) {
  net::io_context ioc(1);
  std::vector<std::string> order;
  boost::asio::steady_timer first(ioc), second(ioc);
  spawn(ioc.get_executor(), [&] {
    suspend([&](Resume resume) {
      first.expires_after(std::chrono::milliseconds(1));
      first.async_wait([&, resume = std::move(resume)](auto) {
        // The handler runs on the owner thread with no fiber current, so the fiber switches in at
        // once. It records its line and suspends again before this handler records its own.
        resume();
        order.push_back("first handler after its resume");
      });
    });
    order.push_back("fiber after the first wait");
    // Waits again while the first handler is still under way below.
    suspend([&](Resume resume) {
      second.expires_after(std::chrono::milliseconds(1));
      second.async_wait([resume = std::move(resume)](auto) { resume(); });
    });
    order.push_back("fiber after the second wait");
    // Ends here: its stack goes back to the cache from inside the second handler.
  });
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"fiber after the first wait",
                                             "first handler after its resume",
                                             "fiber after the second wait"}));
  // The fiber ended inside the second handler, so switchIn took it out of the registry.
  EXPECT_EQ(live(), 0u);
}

TEST(FiberTest, OffloadRunsElsewhereWhileTheLoopGoesOn) {
  net::io_context ioc(1);
  std::thread::id loopThread, workThread;
  bool tickedDuringWork = false;
  std::atomic<bool> working{false}, ticked{false};
  spawn(ioc.get_executor(), [&] {
    loopThread = std::this_thread::get_id();
    offload([&] {
      workThread = std::this_thread::get_id();
      working = true;
      // Holds the pool thread until the loop has shown it still runs.
      for (int i = 0; i < 2000 && !ticked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Stays false if the 2000 one-millisecond waits pass without the loop seeing working.
      tickedDuringWork = ticked;
    });
    EXPECT_EQ(std::this_thread::get_id(), loopThread);
  });
  boost::asio::steady_timer tick(ioc);
  // Runs on the loop thread and re-arms a 1 ms timer until the pool has started the work. Setting
  // ticked then shows the loop kept running while the fiber waited in offload.
  std::function<void()> poll = [&] {
    if (working) {
      ticked = true;
      return;
    }
    tick.expires_after(std::chrono::milliseconds(1));
    tick.async_wait([&](auto) { poll(); });
  };
  poll();
  ioc.run();
  EXPECT_NE(workThread, loopThread);
  EXPECT_TRUE(tickedDuringWork);
}

TEST(FiberTest, OffloadOutsideAFiberRunsInPlace) {
  std::thread::id ran;
  offload([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(FiberTest, AThrowingFunctionEndsOnlyItsFiber) {
  net::io_context ioc(1);
  bool after = false;
  // entry catches the exception, so only this fiber ends and the loop goes on to the second.
  spawn(ioc.get_executor(), [] { throw std::runtime_error("boom"); });
  spawn(ioc.get_executor(), [&] { after = true; });
  ioc.run();
  EXPECT_TRUE(after);
}

TEST(FiberTest, SleepEndsAtItsTimeOrAtAStop) {
  net::io_context ioc(1);
  std::stop_source stop;
  bool timedOut = true, stopped = false;
  const auto t0 = std::chrono::steady_clock::now();
  // A default stop_token can never be stopped, so this returns false after 20 ms.
  spawn(ioc.get_executor(), [&] { timedOut = !sleepFor(std::chrono::milliseconds(20), {}); });
  spawn(ioc.get_executor(),
        [&] { stopped = sleepFor(std::chrono::seconds(30), stop.get_token()); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    stop.request_stop();
  });
  ioc.run();
  stopper.join();
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(stopped);
  // The 30-second sleep must have ended through the stop at about 40 ms, not at its time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace fiber
