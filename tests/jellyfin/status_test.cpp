// The shared Jellyfin handle: one publication path with the change hook only
// on a difference, the error publication, the JSON form and the folders.
#include "jellyfin/status.h"

#include <gtest/gtest.h>

#include <atomic>

#include "jellyfin/download.h"
#include "support/sandbox.h"

namespace hostdesk::jellyfin {
namespace {

// update() publishes in one place: it wakes the receivers even when the edit changes nothing, and
// runs change_hook only when the status differs afterwards. The counts below therefore go up by
// one per real difference.
TEST(JellyfinStatusCell, TheHookRunsOnlyOnAChangeButReceiversAlwaysWake) {
  JellyfinHosting h;
  std::atomic<int> hooks{0};
  h.change_hook = [&] { ++hooks; };
  auto rx = h.status.subscribe();
  h.update([](JellyfinStatus&) {});
  EXPECT_EQ(hooks.load(), 0);
  EXPECT_TRUE(rx.has_changed());
  (void)rx.get();

  // Progress differs from none, so this counts once. The stage "download" leaves the phase alone,
  // which is why it still reads "off" below.
  installer::set_progress(h, {10, 100, "download"});
  EXPECT_EQ(hooks.load(), 1);
  installer::set_progress(h, {10, 100, "download"});  // the same report
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(h.status.get().phase, "off");
  // Progress and phase change together here, yet the count goes from 1 to 2: both travel in one
  // publication.
  installer::set_progress(h, {100, 100, "extract"});
  EXPECT_EQ(h.status.get().phase, kPhaseInstalling);
  EXPECT_EQ(hooks.load(), 2);

  // The pid is the third change and the error the fourth, so phase, error, pid and progress are
  // replaced in a single step.
  h.update([](JellyfinStatus& s) { s.pid = 42; });
  set_error_status(h, "Jellyfin download failed: boom");
  const auto s = h.status.get();
  EXPECT_EQ(s.phase, kPhaseError);
  EXPECT_EQ(s.error, "Jellyfin download failed: boom");
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_EQ(s.progress, std::nullopt);
  EXPECT_EQ(hooks.load(), 4);
  EXPECT_FALSE(is_running(h));
  h.update([](JellyfinStatus& st) { st.phase = kPhaseRunning; });
  EXPECT_TRUE(is_running(h));
}

TEST(JellyfinStatusCell, JsonLeavesOutProgressOnlyAndWritesNulls) {
  JellyfinStatus s;
  s.pinned_version = "12.1";
  EXPECT_EQ(
      orchestrator::to_value(s).dump(),
      R"({"error":null,"https":false,"installedVersion":null,"phase":"off","pid":null,"pinnedVersion":"12.1",)"
      R"("serverId":null,"serverName":null,"wizardCompleted":null})");
  // Without progress the key is absent, while the other unset fields are written as null.
  s.progress = InstallProgress{5, 9, "download"};
  EXPECT_EQ(orchestrator::to_value(s)["progress"].dump(), R"({"downloaded":5,"stage":"download","total":9})");
}

TEST(JellyfinFolders, AreMadeInOrderAndStopAtTheFirstFailure) {
  test::Sandbox box(false);
  const auto f = folders(box.path("jellyfin"));
  EXPECT_EQ(f.log, box.path("jellyfin/log"));
  ASSERT_TRUE(create_folders(f));
  ASSERT_TRUE(create_folders(f));  // existing folders are fine
  test::Sandbox other(false);
  // A file blocks the config folder. Data is made before it and stays, while cache and log come
  // later and are not reached.
  other.write("jellyfin/config", "a file");
  const auto g = folders(other.path("jellyfin"));
  auto r = create_folders(g);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::exists(g.data));
  EXPECT_FALSE(std::filesystem::exists(g.cache));
  EXPECT_FALSE(std::filesystem::exists(g.log));
}

}  // namespace
}  // namespace hostdesk::jellyfin
