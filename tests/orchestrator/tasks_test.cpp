// The start-up task's forwarding passes and the auto-sort task, on a
// stepped clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app_fixture.h"
#include "support/syncplay_test_server.h"
#include "support/wait_for.h"
#include "test_services.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

// Sorting stand-in: the number of files each folder moves, or an error.
class ScriptedSort final : public orchestrator::SortService {
 public:
  std::map<std::string, Result<std::uint64_t>> results;
  std::atomic<int> rescans{0};
  std::atomic<int> sorts{0};

  platform::Task<Result<std::uint64_t>> sort_folder(std::string folder) override {
    ++sorts;
    auto it = results.find(folder);
    if (it == results.end()) co_return fail("Couldn't open " + folder + ": No such file or directory");
    co_return it->second;
  }
  platform::Task<Result<void>> rescan() override {
    ++rescans;
    co_return Result<void>{};
  }
};

class TasksTest : public AppFixture {
 protected:
  std::shared_ptr<orchestrator::App> make(std::shared_ptr<orchestrator::SortService> sort = nullptr) {
    auto o = options();
    o.clock = &clock_;
    o.upnp = upnp_;
    o.sort = std::move(sort);
    o.start_server = [this](std::uint16_t port, syncplay::RoomConfig, const orchestrator::ServerStartContext&)
        -> Result<std::unique_ptr<orchestrator::RunningServer>> {
      return std::unique_ptr<orchestrator::RunningServer>(std::make_unique<RoomOnlyServer>(port, clock_));
    };
    return make_app(std::move(o));
  }
  bool stepping_until(const std::function<bool()>& pred) {
    return wait_for([&] {
      clock_.advance(1s);
      return pred();
    });
  }

  std::shared_ptr<RecordingForwarding> upnp_ = std::make_shared<RecordingForwarding>();
};

TEST_F(TasksTest, StartupAppliesThenRenewsForwardsUntilShutdown) {
  auto app = make();
  // Nothing wanted, nothing held: the first tick only calls the change hook.
  spawn(app->startup_task(600s));
  ASSERT_TRUE(wait_for([&] { return changes_.load() >= 2; }));  // the apply's and the tick's
  EXPECT_EQ(upnp_->count(), 0u);

  auto s = app->settings();
  s.syncplay.enabled = true;
  s.syncplay.upnp = true;
  auto r = run(app->update_settings(s));
  ASSERT_TRUE(r) << r.error();
  // The apply spawned its own pass (no re-check).
  ASSERT_TRUE(wait_for([&] { return upnp_->count() == 1; }));
  EXPECT_FALSE(upnp_->passes()[0].recheck);
  EXPECT_EQ(upnp_->passes()[0].wanted.at("Syncplay").port, 8999);

  // The same settings again spawn no second pass.
  ASSERT_TRUE(run(app->update_settings(s)));
  EXPECT_EQ(upnp_->count(), 1u);

  // The periodic renewal forgets the gateway and re-checks.
  ASSERT_TRUE(stepping_until([&] { return upnp_->count() == 2; }));
  EXPECT_TRUE(upnp_->passes()[1].recheck);
  EXPECT_EQ(upnp_->forgotten_.load(), 1);

  // After the shutdown's removal pass nothing is forwarded again.
  run(app->shutdown({}, {}));
  const auto after = upnp_->passes();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after.back().wanted.empty());
  for (int i = 0; i < 30; ++i) clock_.advance(60s);
  run(app->apply());
  EXPECT_EQ(upnp_->count(), 3u);
  EXPECT_FALSE(app->syncplay_port());
}

TEST_F(TasksTest, PassesReadTheNewestWantedSetOnceTheyHoldTheLock) {
  auto app = make();
  spawn(app->startup_task(600s));
  ASSERT_TRUE(wait_for([&] { return changes_.load() >= 2; }));
  // A pass is running: the passes of the next applies wait for the lock.
  auto guard = upnp_->pass_lock().try_lock();
  ASSERT_TRUE(guard.owns_lock());
  auto s = app->settings();
  s.syncplay.enabled = true;
  s.syncplay.upnp = true;
  ASSERT_TRUE(run(app->update_settings(s)));
  s.syncplay.upnp = false;
  s.plex.enabled = true;
  s.plex.upnp = true;
  ASSERT_TRUE(run(app->update_settings(s)));
  // The renewal comes due too, behind the same lock.
  for (int i = 0; i < 601; ++i) clock_.advance(1s);
  guard.unlock();
  ASSERT_TRUE(wait_for([&] { return upnp_->count() == 3; }));
  // Whichever got the lock last, every pass brings the router to the newest set.
  for (const auto& p : upnp_->passes()) {
    EXPECT_EQ(p.wanted.size(), 1u);
    EXPECT_TRUE(p.wanted.contains("Plex"));
  }
  run(app->shutdown({}, {}));
}

TEST_F(TasksTest, AutoSortLogsEachFolderAndRescansOnce) {
  auto sort = std::make_shared<ScriptedSort>();
  sort->results = {{"/media/a", 2u}, {"/media/b", 0u}, {"/media/c", 3u}};
  auto app = make(sort);
  ASSERT_TRUE(app->modify_settings([](config::Settings& s) {
    s.jellyfin.keep_sorted = {"/media/a", "/media/b", "/media/c", "/media/gone"};
  }));
  const auto infos = log_count("sorted new episodes into show folders");
  const auto warns = log_count("keeping a folder sorted");
  spawn(app->auto_sort_task(300s));
  ASSERT_TRUE(wait_for([&] { return sort->rescans.load() == 1; }));
  EXPECT_EQ(sort->sorts.load(), 4);
  EXPECT_EQ(log_count("sorted new episodes into show folders"), infos + 2);
  EXPECT_EQ(log_count("keeping a folder sorted"), warns + 1);

  // Only the deleted folder left: a WARN per pass and no rescan.
  ASSERT_TRUE(app->modify_settings([](config::Settings& s) { s.jellyfin.keep_sorted = {"/media/gone"}; }));
  ASSERT_TRUE(stepping_until([&] { return sort->sorts.load() == 5; }));
  ASSERT_TRUE(wait_for([&] { return log_count("keeping a folder sorted") == warns + 2; }));
  EXPECT_EQ(sort->rescans.load(), 1);

  // An empty list: a pass does nothing.
  ASSERT_TRUE(app->modify_settings([](config::Settings& s) { s.jellyfin.keep_sorted.clear(); }));
  for (int i = 0; i < 700; ++i) clock_.advance(1s);
  EXPECT_EQ(sort->rescans.load(), 1);
}

}  // namespace
}  // namespace hostdesk::test
