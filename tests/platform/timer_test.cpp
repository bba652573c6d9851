#include "platform/runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "platform/runtime/awaitable_operators.h"
#include "run_task.h"
#include "support/wait_for.h"

namespace {

using namespace hostdesk::platform;
using namespace std::chrono_literals;
using namespace hostdesk::platform::awaitable_operators;
using hostdesk::test::run_task;
using hostdesk::test::wait_for;

TEST(Sleep, ManualClockSleeperWakesOnlyWhenAdvancedPastTheDeadline) {
  Runtime rt(2, 1);
  ManualClock clock;
  std::atomic<bool> woke{false};
  auto sleeper = [&]() -> Task<void> {
    co_await sleep_for(clock, 10s);
    woke = true;
  };
  auto done = asio::co_spawn(rt.executor(), sleeper(), asio::use_future);
  ASSERT_TRUE(wait_for([&] { return clock.listener_count() == 1; }));
  clock.advance(9s);
  // Give the sleeper every chance to wake wrongly: a second real-time task
  // must get through the runtime first.
  run_task(rt, sleep_for(5ms));
  EXPECT_FALSE(woke);
  clock.advance(1s);
  EXPECT_TRUE(wait_for([&] { return woke.load(); }));
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(clock.listener_count(), 0u);
}

TEST(Sleep, RealSleepIsCancellable) {
  Runtime rt(2, 1);
  const auto r = run_task(rt, [&]() -> Task<std::size_t> {
    auto v = co_await (sleep_for(1h) || sleep_for(1ms));
    co_return v.index();
  }());
  EXPECT_EQ(r, 1u);
}

// Ticks seen when the task wakes late: the clock jumps `late` after the start
// before the first tick is awaited, then ticks are taken as fast as possible.
struct MissedCase {
  MissedTick policy;
  std::chrono::seconds late;
  std::vector<int> ticks;  // scheduled tick times, seconds after the start
};

class IntervalMissed : public testing::TestWithParam<MissedCase> {};

TEST_P(IntervalMissed, SchedulesTicksByPolicy) {
  const MissedCase& c = GetParam();
  // One worker: a task posted after a clock step runs after the wake-up that
  // step posted, so the test can tell when the woken tick has settled.
  Runtime rt(1, 1);
  ManualClock clock;
  const MonoTime start = clock.now_mono();
  Interval interval(clock, 10s, c.policy);
  clock.advance(c.late);
  std::vector<int> seen;
  for (std::size_t i = 0; i < c.ticks.size(); ++i) {
    auto tick = asio::co_spawn(rt.executor(), interval.tick(), asio::use_future);
    // A tick in the future needs the clock to move; step it 1 s at a time,
    // and only while the tick sleeps on it: a step taken before a slow task
    // awaited its tick, or before a woken tick had returned, would make the
    // next tick late.
    for (int step = 0; step < 1000 && tick.wait_for(1ms) != std::future_status::ready; ++step) {
      if (clock.listener_count() == 0) continue;
      clock.advance(1s);
      run_task(rt, []() -> Task<void> { co_return; }());
    }
    ASSERT_EQ(tick.wait_for(10s), std::future_status::ready);
    seen.push_back(
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(tick.get() - start).count()));
  }
  EXPECT_EQ(seen, c.ticks);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, IntervalMissed,
    testing::Values(MissedCase{MissedTick::catch_up, 0s, {10, 20, 30}},
                    // 35 s late: ticks 10, 20 and 30 fire at once, then the schedule goes on
                    MissedCase{MissedTick::catch_up, 35s, {10, 20, 30, 40, 50}},
                    // skip: one tick for the missed ones, then the next slot after now (40)
                    MissedCase{MissedTick::skip, 35s, {10, 40, 50}},
                    MissedCase{MissedTick::skip, 5s, {10, 20}}));

}  // namespace
