// The update loop on a stepped clock: when it checks, that it wakes at
// least every 600 s for the unattended install, and that this install waits
// while a real Syncplay client is connected.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/syncplay_client.h"
#include "update_fixture.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

// Runs the real `run_update_loop` on a manual clock and reads site requests, phases, log lines and
// shutdowns between steps. `start_loop` saves the settings before it spawns the loop and returns
// once the loop sleeps. `step` moves the time and returns when the loop has begun one more wait,
// so what a test then reads belongs to a finished cycle. The counter `loop_waits` ties the test to
// the loop, which must be asleep before the clock moves. The derived fixture adds a real client
// that holds the install back.
class UpdateLoop : public UpdateFixture {
 protected:
  void start_loop(bool auto_on, std::uint32_t minutes) {
    auto s = app_->settings();
    s.updates.auto_ = auto_on;
    s.updates.interval_minutes = minutes;
    ASSERT_TRUE(app_->save_settings(s));
    boost::asio::co_spawn(runtime_.executor(), updates::run_update_loop(app_, &clock_), boost::asio::detached);
    wait_for_wait(1);
  }

  // Waits until the loop has begun its `n`th wait.
  void wait_for_wait(std::uint64_t n) {
    ASSERT_TRUE(wait_for([&] { return app_->updates()->loop_waits.load() >= n; }, 30s))
        << "the loop began " << app_->updates()->loop_waits.load() << " waits, not " << n;
    // The wait above accepts any count from `n` on; equality also catches a loop that woke more
    // often than the test made it.
    EXPECT_EQ(app_->updates()->loop_waits.load(), n);
  }

  // Moves the clock by `d` and waits until the loop sleeps again.
  void step(std::chrono::seconds d) {
    // Read before the clock moves: read later, the count could already include the new wait, and
    // the helper would wait for one that does not come.
    const auto n = app_->updates()->loop_waits.load();
    clock_.advance(d);
    wait_for_wait(n + 1);
  }
};

TEST_F(UpdateLoop, AutoOffNeverChecks) {
  site_.offer(UpdateOffer::newer);
  start_loop(false, 15);
  // 60 s and four times 600 s make 2460 s, far past the 900 s interval, so a loop that ignored the
  // switch would have checked.
  step(60s);
  for (int i = 0; i < 4; ++i) step(600s);
  EXPECT_EQ(site_.feed_requests(), 0);
  EXPECT_EQ(update_part()["phase"], "idle");
}

TEST_F(UpdateLoop, AnIntervalOf45MinutesChecksEvery30) {
  site_.offer(UpdateOffer::equal);
  start_loop(true, 45);
  // The interval runs from the first check: requests at 60 s and 1860 s, none at 660 s or 1260 s.
  step(60s);
  EXPECT_EQ(site_.feed_requests(), 1) << "the first check a minute after start";
  EXPECT_EQ(update_part()["phase"], "upToDate");
  step(600s);
  step(600s);
  EXPECT_EQ(site_.feed_requests(), 1) << "20 minutes after the first";
  step(600s);
  EXPECT_EQ(site_.feed_requests(), 2) << "30 minutes after the first";
}

TEST_F(UpdateLoop, ChangingTheIntervalWakesTheLoop) {
  site_.offer(UpdateOffer::equal);
  start_loop(true, 30);
  step(60s);
  EXPECT_EQ(site_.feed_requests(), 1);
  const auto n = app_->updates()->loop_waits.load();
  // The clock stands still here, so only this notify can end the wait.
  app_->updates()->update_loop_wake.notify();
  wait_for_wait(n + 1);
  EXPECT_EQ(site_.feed_requests(), 1) << "a wake-up alone does not check before the interval";
}

class UpdateLoopWithSyncplay : public UpdateLoop {
 protected:
  static void SetUpTestSuite() {
    media_box_ = new Sandbox(false);
    media_ = media_box_->path("media/test.mkv");
    std::filesystem::create_directories(media_.parent_path());
    ASSERT_TRUE(make_test_media(media_, 30)) << "mpv could not make the test media";
  }
  static void TearDownTestSuite() {
    delete media_box_;
    media_box_ = nullptr;
  }
  static inline Sandbox* media_box_ = nullptr;
  static inline std::filesystem::path media_;
};

TEST_F(UpdateLoopWithSyncplay, DailyChecksWakeEvery600SecondsAndWaitForTheLastUserToLeave) {
  // Only the loop steps through time: the client must not time out.
  app_on_stepped_clock_ = false;
  // SetUp built the App on the stepped clock, and the flag is read only in `rebuild()`. The loop
  // still gets `clock_` from `start_loop`.
  rebuild();
  const auto port = free_port();
  configure([&](config::Settings& s) {
    s.syncplay.enabled = true;
    s.syncplay.port = port;
  });
  ASSERT_EQ(app_->syncplay_port(), port);
  auto client = std::make_unique<SyncplayClient>(
      SyncplayClientOptions{sandbox_.path("alice"), "alice", "room1", port, media_, std::nullopt});
  ASSERT_TRUE(client->started());
  // The server must count the user before the loop starts, or the first cycle could install at
  // once.
  ASSERT_TRUE(wait_for([&] { return app_->snapshot().syncplay.users == 1; }, 30s)) << client->log();

  site_.offer(UpdateOffer::newer, "2.2.0", good_program("new"));
  start_loop(true, 1440);
  step(60s);
  EXPECT_EQ(site_.feed_requests(), 1);
  EXPECT_EQ(update_part()["phase"], "ready");
  EXPECT_EQ(log_count(updates::kWaitingForIdle), 1u);
  // Starts at 2 because the step of 60 s already logged one line.
  for (std::size_t cycle = 2; cycle <= 4; ++cycle) {
    step(600s);
    EXPECT_EQ(log_count(updates::kWaitingForIdle), cycle) << "every wake tries the install";
  }
  EXPECT_EQ(site_.feed_requests(), 1) << "one check a day";
  EXPECT_EQ(program_text(), good_program("old"));
  EXPECT_EQ(shutdowns_, 0);

  client->stop();
  client.reset();
  // The server has to notice the leaving first, or the next cycle would still find a user and wait
  // again.
  ASSERT_TRUE(wait_for([&] { return app_->snapshot().syncplay.users == 0; }, 30s));
  step(600s);
  EXPECT_EQ(log_count(updates::kWaitingForIdle), 4u);
  EXPECT_EQ(program_text(), good_program("new")) << "installed on the first cycle after the last user left";
  EXPECT_EQ(shutdowns_, 1);
}

}  // namespace
}  // namespace hostdesk::test
