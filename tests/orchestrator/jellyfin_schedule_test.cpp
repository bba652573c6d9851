// The scheduled library refresh on a stepped clock: the first slot 60 s
// after start, slots an interval apart (an interval not offered counts as
// 30 minutes), re-timing when the interval changes, and no slot while
// Jellyfin is not set up or not running, nor made up afterwards.
#include <gtest/gtest.h>

#include <mutex>

#include "app_fixture.h"
#include "jellyfin/schedule.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

class JellyfinSchedule : public AppFixture {
 protected:
  void SetUp() override {
    auto o = options();
    o.clock = &clock_;
    app = make_app(std::move(o));
    set([](config::Settings& s) {
      s.jellyfin.enabled = true;
      s.jellyfin.setup_complete = true;
      s.updates.interval_minutes = 1440;
    });
    app->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "running"; });
    start = clock_.now_mono();
    spawn(jellyfin::schedule::run(
        app,
        [this](std::shared_ptr<orchestrator::App>) -> platform::Task<Result<void>> {
          std::lock_guard lock(mutex);
          slots.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.now_mono() - start));
          co_return Result<void>{};
        },
        waits));
  }
  void set(const std::function<void(config::Settings&)>& change) { ASSERT_TRUE(app->modify_settings(change)); }
  // Waits until the task has begun its `n`th wait, then steps the clock.
  void step_after_wait(std::uint64_t n, std::chrono::seconds by) {
    ASSERT_TRUE(wait_for([&] { return waits->load() >= n; })) << "wait " << n;
    clock_.advance(by);
  }
  std::vector<std::chrono::seconds> seen() {
    std::lock_guard lock(mutex);
    return slots;
  }
  void interval(std::uint32_t minutes) {
    set([&](config::Settings& s) { s.updates.interval_minutes = minutes; });
    app->updates()->library_refresh_wake.notify();
  }

  std::shared_ptr<orchestrator::App> app;
  std::shared_ptr<std::atomic<std::uint64_t>> waits = std::make_shared<std::atomic<std::uint64_t>>(0);
  platform::MonoTime start;
  std::mutex mutex;
  std::vector<std::chrono::seconds> slots;
};

TEST_F(JellyfinSchedule, TheFirstSlotIsAMinuteInAndAnIntervalNotOfferedIsHalfAnHour) {
  set([](config::Settings& s) { s.updates.interval_minutes = 45; });
  step_after_wait(1, 59s);
  clock_.advance(1s);
  ASSERT_TRUE(wait_for([&] { return seen().size() == 1; }));
  step_after_wait(2, 29min);
  clock_.advance(1min);
  ASSERT_TRUE(wait_for([&] { return seen().size() == 2; }));
  EXPECT_EQ(seen(), (std::vector<std::chrono::seconds>{60s, 60s + 30min}));
}

TEST_F(JellyfinSchedule, AShorterIntervalStartsAnOverdueSlotAtOnceElseWaitsTheRest) {
  step_after_wait(1, 60s);
  ASSERT_TRUE(wait_for([&] { return seen().size() == 1; }));
  // 20 minutes into a day-long interval, 15 minutes are due at once.
  step_after_wait(2, 20min);
  interval(15);
  ASSERT_TRUE(wait_for([&] { return seen().size() == 2; }));
  // Back to a day; 10 minutes into it, 15 leave 5 to wait.
  interval(1440);
  step_after_wait(4, 10min);
  interval(15);
  step_after_wait(5, 4min);
  clock_.advance(1min);
  ASSERT_TRUE(wait_for([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen(), (std::vector<std::chrono::seconds>{60s, 60s + 20min, 60s + 35min}));
}

TEST_F(JellyfinSchedule, NoRefreshWhileNotSetUpOrNotRunningAndNoMakeUpSlot) {
  set([](config::Settings& s) {
    s.jellyfin.setup_complete = false;
    s.updates.interval_minutes = 15;
  });
  step_after_wait(1, 60s);
  // Set up, but stopped at the next slot.
  ASSERT_TRUE(wait_for([&] { return waits->load() >= 2; }));
  app->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "off"; });
  set([](config::Settings& s) { s.jellyfin.setup_complete = true; });
  clock_.advance(15min);
  // Back, but the missed slot is not made up: the next one is 15 minutes on.
  ASSERT_TRUE(wait_for([&] { return waits->load() >= 3; }));
  app->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "running"; });
  clock_.advance(14min);
  clock_.advance(1min);
  ASSERT_TRUE(wait_for([&] { return seen().size() == 1; }));
  EXPECT_EQ(seen(), (std::vector<std::chrono::seconds>{60s + 30min}));
}

}  // namespace
}  // namespace hostdesk::test
