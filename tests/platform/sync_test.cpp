/*
 * Tests the coroutine forms of a wake-up signal and a mutex on a runtime with several worker
 * threads. The signal keeps at most one pending wake-up, and the mutex stays held across
 * suspensions. Both are also raced against a short timer, to show that a cancelled wait leaves
 * nothing behind.
 */
#include "platform/runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"
#include "run_task.h"

namespace {

using namespace hostdesk::platform;
using namespace std::chrono_literals;
using namespace hostdesk::platform::awaitable_operators;
using hostdesk::test::run_task;

TEST(Notify, ManyWakeupsWithoutAWaiterCollapseIntoOne) {
  Runtime rt(2, 1);
  Notify n;
  for (int i = 0; i < 100; ++i) n.notify();
  run_task(rt, [&]() -> Task<void> { co_await n.wait(); }());
  EXPECT_FALSE(n.try_consume());  // only one wake-up was kept
  n.notify();
  EXPECT_TRUE(n.try_consume());
}

TEST(Notify, WakesAWaiterFromAnotherThread) {
  Runtime rt(2, 1);
  Notify n;
  std::atomic<bool> waiting{false};
  // The flag goes up just before the wait, so the notify may land before or after the task
  // suspends; it must wake in both cases.
  std::thread notifier([&] {
    while (!waiting) std::this_thread::yield();
    n.notify();
  });
  run_task(rt, [&]() -> Task<void> {
    waiting = true;
    co_await n.wait();
  }());
  notifier.join();
}

TEST(Notify, CancelledWaitConsumesNothing) {
  Runtime rt(2, 1);
  Notify n;
  const bool timed_out = run_task(rt, [&]() -> Task<bool> {
    // Index 1 is the timer, so the wait lost and was cancelled. Had it stayed registered, it could
    // take the notify sent below.
    auto r = co_await (n.wait() || sleep_for(10ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  n.notify();
  EXPECT_TRUE(n.try_consume());
}

TEST(AsyncMutex, SerialisesCriticalSectionsThatSuspendAcrossThreads) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  Runtime rt(4, 2);
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex` only
  int inside = 0;
  int overlaps = 0;
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      if (++inside != 1) ++overlaps;
      // Read before the suspension and written back after it, so a second task let in between
      // would lose an update. Eight tasks of 200 rounds must reach 1600.
      const int seen = counter;
      // Suspend while holding the lock: the task may resume on another
      // worker thread, and nobody else may get in meanwhile.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (i % 50 == 0) co_await spawn_blocking([] {});
      counter = seen + 1;
      --inside;
    }
  };
  run_task(rt, [&]() -> Task<void> {
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t)
      done.push_back(asio::co_spawn(co_await asio::this_coro::executor, worker(), asio::use_future));
    // Getting a future blocks, so it is done on a blocking thread and leaves the workers free to
    // run the tasks.
    co_await spawn_blocking([&] {
      for (auto& f : done) f.get();
    });
  }());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(overlaps, 0);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndGuardReleases) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  first.unlock();
  auto again = mutex.try_lock();
  EXPECT_TRUE(again.owns_lock());
  // Ownership moves with the guard, and the old one must not release the lock a second time.
  AsyncMutex::Guard moved = std::move(again);
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(again.owns_lock());
}

TEST(AsyncMutex, CancelledLockLeavesTheMutexUsable) {
  Runtime rt(2, 1);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  const bool timed_out = run_task(rt, [&]() -> Task<bool> {
    auto r = co_await (mutex.lock() || sleep_for(10ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  // If the cancelled lock were still in line, this unlock could pass the mutex to it and the try
  // below would fail.
  held.unlock();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

}  // namespace
