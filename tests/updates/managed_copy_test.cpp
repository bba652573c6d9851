// Copies that a package channel updates (SNAP set, or the marker file):
// every update operation refused with the sentence naming who updates them,
// no request to the release site, and turning automatic updates on starts
// nothing.

#include <gtest/gtest.h>

#include "paths/app_dirs.h"
#include "update_fixture.h"
#include "updates/managed_by.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

// Drives the update commands of an App whose channel came from the environment or from a marker
// file, and counts what reaches the site. Each case stores its channel and hook and then calls
// `rebuild()`, since the App and the dispatcher take them only when they are made. The second test
// is the counterpart without a channel, where the hook does run.
class ManagedCopy : public UpdateFixture {};

TEST_F(ManagedCopy, EveryOperationIsRefusedWithoutAskingTheSite) {
  // Present in both cases, so the first one also shows that SNAP wins over the file.
  const auto marker = sandbox_.write("usr/lib/corvanithhostdesk/managed-by", " DEB \n");
  struct Case {
    paths::EnvLookup env;
    const char* text;
  };
  const Case cases[] = {
      {[](std::string_view name) -> std::optional<std::string> {
         if (name == "SNAP") return std::string("/snap/corvanithhostdesk/12");
         return std::nullopt;
       },
       "This copy is updated by the Snap Store"},
      {[](std::string_view) -> std::optional<std::string> { return std::nullopt; },
       "This copy is updated by your package manager"},
  };
  // With a newer version on offer, a check that got through would also download it, and both
  // counters would rise.
  site_.offer(UpdateOffer::newer, "2.2.0", good_program("new"));
  for (const auto& c : cases) {
    managed_by_ = updates::detect_managed_by(c.env, marker);
    ASSERT_TRUE(managed_by_);
    int started = 0;
    hooks_.check_then_install = [&] { ++started; };
    rebuild();
    EXPECT_FALSE(app_->updates()->updater()) << "no updater is made for a managed copy";
    for (const char* command : {"check_for_update", "install_update"}) {
      auto answer = call(command);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text, c.text) << command;
    }
    auto part = update_part();
    EXPECT_EQ(part["supported"], false);
    EXPECT_EQ(part["managedBy"], *managed_by_);
    // The refusal goes to the caller alone; the shared state keeps neither a phase nor an error of
    // it.
    EXPECT_EQ(part["phase"], "idle");
    EXPECT_EQ(part["error"], nullptr);

    auto s = app_->settings();
    s.updates.auto_ = true;
    // Saved through the command and not `save_settings`, because the hook is handed to the
    // commands.
    auto saved = call("update_settings", {{"settings", nlohmann::json(config::to_json(s))}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(started, 0) << "turning automatic updates on starts nothing";
    // The lambda refers to this pass's `started` and must not stay in `hooks_` after it.
    hooks_.check_then_install = nullptr;
  }
  EXPECT_EQ(site_.feed_requests(), 0);
  EXPECT_EQ(site_.file_requests(), 0);
}

TEST_F(ManagedCopy, ASelfUpdatingCopyStartsOneCheckWhenAutoTurnsOn) {
  int started = 0;
  hooks_.check_then_install = [&] { ++started; };
  rebuild();
  auto s = app_->settings();
  s.updates.auto_ = true;
  // Counts as a change only because the fixture's settings begin with automatic updates off.
  ASSERT_TRUE(call("update_settings", {{"settings", nlohmann::json(config::to_json(s))}}).ok);
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(call("update_settings", {{"settings", nlohmann::json(config::to_json(s))}}).ok);
  EXPECT_EQ(started, 1) << "only the change from off to on";
  hooks_.check_then_install = nullptr;
}

}  // namespace
}  // namespace hostdesk::test
