#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>
#include <string>

#include "run_task.h"
#include "support/wait_for.h"

namespace {

using namespace hostdesk::platform;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

using hostdesk::test::run_task;

TEST(Runtime, WorkersAndBlockingPoolAreNamedAndBlockingCallsReturnHome) {
  Runtime rt(2, 2);
  struct Seen {
    std::string before, inside, after;
  };
  const Seen seen = run_task(rt, []() -> Task<Seen> {
    Seen s;
    s.before = thread_name();
    s.inside = co_await spawn_blocking([] { return thread_name(); });
    s.after = thread_name();
    co_return s;
  }());
  EXPECT_EQ(seen.before, "corvanith");
  EXPECT_EQ(seen.inside, "corvanith-blk");
  EXPECT_EQ(seen.after, "corvanith");
}

TEST(Runtime, BlockingExceptionIsRethrownOnTheCallersExecutor) {
  Runtime rt(2, 1);
  const std::string where = run_task(rt, []() -> Task<std::string> {
    try {
      co_await spawn_blocking([] { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return thread_name() + ": " + e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(where, "corvanith: disk on fire");
}

TEST(Runtime, SpawnDetachedSurvivesAThrowingTask) {
  Runtime rt(1, 1);
  std::promise<void> done;
  auto thrower = []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto finisher = [&]() -> Task<void> {
    done.set_value();
    co_return;
  };
  spawn_detached(rt.executor(), thrower(), "platform::runtime");
  // The runtime still serves work after the task died.
  spawn_detached(rt.executor(), finisher(), "platform::runtime");
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, ShutdownJoinsWithTasksStillSuspended) {
  std::atomic<bool> started{false};
  {
    Runtime rt(2, 1);
    auto sleeper = [&]() -> Task<void> {
      started = true;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    };
    spawn_detached(rt.executor(), sleeper(), "test");
    ASSERT_TRUE(hostdesk::test::wait_for([&] { return started.load(); }));
  }  // must not hang
  SUCCEED();
}

}  // namespace
