// get_state, update_settings and open_folder through the real dispatch
// against a real App in a scratch home.

#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "command_fixture.h"
#include "config/settings.h"

namespace hostdesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends settings commands through `call` and compares what each leaves behind: the answer text,
// the App's settings, settings.json, the hook calls and the wake-ups of the interval waiters. The
// hooks append to `events_` in the order they run, and `update` clears that list first, so an
// expected vector describes one save alone. Wake-ups are drained by reading them, so a test that
// stores a value directly has to call `woken` once before the save it wants to judge.
class SettingsCommands : public CommandFixture {
 protected:
  void SetUp() override {
    hooks_.check_then_install = [this] { events_.push_back("check"); };
    // Records the setting found in the pushed snapshot, not the App's current one, so
    // "broadcast:off" shows that the push already carried the new value.
    hooks_.broadcast_status = [this](const orchestrator::StateSnapshot& s) {
      events_.push_back(std::string("broadcast:") + (s.settings.browser.enabled ? "on" : "off"));
    };
    hooks_.apply_browser = [this](bool on) { events_.push_back(on ? "browser:on" : "browser:off"); };
    CommandFixture::SetUp();
  }

  // The current record as the page sends it, changed.
  json settings_with(const std::function<void(config::Settings&)>& change) {
    // `s` is a copy, so the App keeps its old settings until the command is dispatched; fields
    // that `change` leaves alone are sent with their current values.
    auto s = app_->settings();
    change(s);
    return json(config::to_json(s));
  }

  Answer update(const std::function<void(config::Settings&)>& change) {
    events_.clear();
    return call("update_settings", {{"settings", settings_with(change)}});
  }

  // Consumes the pending wake-ups of both interval waiters.
  std::pair<bool, bool> woken() {
    // Both signals are consumed on every call; joining them with && would skip the second whenever
    // the first was not set and leave it pending for a later check.
    return {app_->updates()->update_loop_wake.try_consume(),
            app_->updates()->library_refresh_wake.try_consume()};
  }

  std::vector<std::string> events_;
};

TEST_F(SettingsCommands, GetStateIsTheSnapshot) {
  auto r = call("get_state");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(json::parse(r.text), json::parse(app_->snapshot().json_text()));
  // Parsing loses the order of the keys, so the leading version key is checked on the raw text.
  EXPECT_TRUE(r.text.starts_with("{\"version\":")) << r.text.substr(0, 40);
}

TEST_F(SettingsCommands, SavedRecordIsAppliedAndReturned) {
  auto r = update([](config::Settings& s) { s.syncplay.motd = "welcome"; });
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.json()["settings"]["syncplay"]["motd"], "welcome");
  EXPECT_EQ(app_->settings().syncplay.motd, "welcome");
  EXPECT_NE(Sandbox::read(config_file("settings.json")).find("welcome"), std::string::npos);
  // Browser access stays on: nothing is pushed, the panel is only asked to run.
  EXPECT_EQ(events_, (std::vector<std::string>{"browser:on"}));
}

TEST_F(SettingsCommands, RefusedRecordTouchesNothing) {
  const std::string file_before = Sandbox::read(config_file("settings.json"));
  // One bad value, port 80, travels with three valid changes that would otherwise show up as a
  // check, a wake-up or a broadcast, so a half-applied record would be noticed.
  auto r = update([](config::Settings& s) {
    s.syncplay.port = 80;
    s.updates.auto_ = true;
    s.updates.interval_minutes = 60;
    s.browser.enabled = false;
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Syncplay port must be between 1024 and 65535");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(woken(), std::make_pair(false, false));
  EXPECT_EQ(Sandbox::read(config_file("settings.json")), file_before);
  EXPECT_FALSE(app_->settings().updates.auto_);

  // The port is a string here, so the record fails while the argument is being read, before the
  // range check, and the message names the argument instead of the port limits.
  auto bad = call("update_settings", {{"settings", {{"syncplay", {{"port", "8999"}}}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.text.starts_with("invalid args `settings` for command `update_settings`: ")) << bad.text;
  auto missing = call("update_settings", json::object());
  EXPECT_EQ(missing.text,
            "invalid args `settings` for command `update_settings`: command update_settings missing required "
            "key settings");
}

TEST_F(SettingsCommands, AutomaticUpdatesSwitchedOnCheckOnce) {
  ASSERT_TRUE(update([](config::Settings& s) { s.updates.auto_ = true; }).ok);
  // The check belongs to the step from false to true and runs ahead of the panel request, which
  // follows every save that leaves browser access on.
  EXPECT_EQ(events_, (std::vector<std::string>{"check", "browser:on"}));
  // Saved on again, and switched off: no check.
  ASSERT_TRUE(update([](config::Settings& s) { s.updates.auto_ = true; }).ok);
  EXPECT_EQ(events_, (std::vector<std::string>{"browser:on"}));
  ASSERT_TRUE(update([](config::Settings& s) { s.updates.auto_ = false; }).ok);
  EXPECT_EQ(events_, (std::vector<std::string>{"browser:on"}));
}

TEST_F(SettingsCommands, ManagedInstallNeverChecksOnItsOwn) {
  app_.reset();
  // Set between dropping the first App and `build()`, so that the new App comes up as a managed
  // install.
  managed_by_ = "apt";
  build();
  ASSERT_TRUE(update([](config::Settings& s) { s.updates.auto_ = true; }).ok);
  EXPECT_EQ(events_, (std::vector<std::string>{"browser:on"}));
}

TEST_F(SettingsCommands, OnlyAChangeOfTheEffectiveIntervalWakesBothWaiters) {
  struct Case {
    std::uint32_t stored;  // as the file holds it (45 takes effect as 30)
    std::uint32_t sent;
    std::uint32_t saved;
    bool wakes;
  };
  // What counts is the value in effect on each side. 45 to 30 changes the file but is 30 both
  // times, so nobody wakes; 45 to 15 is a step from 30 to 15; 7 is saved as 30, which still
  // differs from 1440.
  for (const Case& c :
       {Case{30, 60, 60, true}, Case{60, 60, 60, false}, Case{30, 45, 30, false}, Case{45, 30, 30, false},
        Case{45, 45, 30, false}, Case{45, 15, 15, true}, Case{1440, 7, 30, true}}) {
    // Stored directly, past the command's rounding, which is how the file can come to hold 45.
    ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) { s.updates.interval_minutes = c.stored; }));
    // Drops wake-ups left by the previous case or by the direct store, so the later check sees
    // only those of the command.
    woken();
    auto r = update([&](config::Settings& s) { s.updates.interval_minutes = c.sent; });
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.json()["settings"]["updates"]["intervalMinutes"], c.saved);
    EXPECT_EQ(woken(), std::make_pair(c.wakes, c.wakes)) << c.stored << " -> " << c.sent;
  }
}

TEST_F(SettingsCommands, BrowserAccessOffIsPushedBeforeThePanelStops) {
  ASSERT_TRUE(update([](config::Settings& s) { s.browser.enabled = false; }).ok);
  // The vectors compare in order: a panel stopped before the push would fail here. Switching back
  // on, below, pushes nothing.
  EXPECT_EQ(events_, (std::vector<std::string>{"broadcast:off", "browser:off"}));
  ASSERT_TRUE(update([](config::Settings& s) { s.browser.enabled = true; }).ok);
  EXPECT_EQ(events_, (std::vector<std::string>{"browser:on"}));
}

TEST_F(SettingsCommands, OpenFolderCreatesAndOpensOnlyKnownFolders) {
  const fs::path logs = app_->data_dir() / "jellyfin" / "log";
  // The folder must be absent at first, or finding it afterwards would not show that the command
  // made it.
  ASSERT_FALSE(fs::exists(logs));
  auto r = call("open_folder", {{"which", "jellyfin-logs"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(fs::is_directory(logs));
  ASSERT_TRUE(call("open_folder", {{"which", "data"}}).ok);
  EXPECT_EQ(shell_.opened(), (std::vector<std::string>{logs.string(), app_->data_dir().string()}));
  // Names must match exactly: a different case, a part of a known name and an empty name are all
  // refused, and the count below shows that none reached the shell.
  for (const char* which : {"Data", "logs", ""}) {
    EXPECT_EQ(call("open_folder", {{"which", which}}).text, "unknown folder") << which;
  }
  EXPECT_EQ(shell_.opened().size(), 2u);
}

}  // namespace
}  // namespace hostdesk::test
