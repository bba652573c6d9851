// A "settings.json" that is there but cannot be read holds the user's
// settings: the program runs on defaults in memory and never writes over it.

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "config/settings_file.h"
#include "logging/app_log.h"
#include "orchestrator/app_builder.h"
#include "support/as_nobody.h"

namespace hostdesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool logged(std::string_view text) {
  for (const auto& e : logging::app_log().snapshot()) {
    if (e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// What an App built by nobody on the prepared home reports.
std::string observe_app_as_its_user() {
  platform::Runtime rt(1);
  orchestrator::AppOptions o;
  o.executor = rt.executor();
  o.lan_ipv4 = [] { return std::optional<std::string>("192.168.1.10"); };
  o.managed_by = std::optional<std::string>();
  auto app = orchestrator::App::create(paths::app_dirs().value(), {}, std::move(o));
  json out;
  const auto s = app->settings();
  out["defaults"] = s.syncplay.motd.empty() && s.syncplay.port == 8999;
  out["device_id"] = s.jellyfin.device_id.size();
  out["warned"] = logged("settings file could not be read, using defaults");
  auto saved = app->save_settings(s);
  out["save"] = saved ? "ok" : saved.error();
  auto changed = app->modify_settings([](config::Settings& x) { x.syncplay.motd = "changed"; });
  out["modify"] = changed ? "ok" : changed.error();
  auto incoming = app->settings();
  incoming.syncplay.motd = "from the page";
  auto updated = run_on(rt, app->update_settings(incoming));
  out["update"] = updated ? "ok" : updated.error();
  out["motd"] = app->settings().syncplay.motd;
  // The voice switch still holds for the run, in memory.
  orchestrator::apply_voice_switch(*app, lib::VoiceSwitch::off);
  out["voice"] = app->settings().syncplay.voice;
  out["voice_warned"] = logged("could not save the voice switch");
  app.reset();
  rt.shutdown();
  return out.dump();
}

TEST(UnreadableSettings, AreNeverWrittenOverAndEverySaveOfTheRunFails) {
  Sandbox box;
  const std::string mine =
      "{\n  \"syncplay\": {\n    \"motd\": \"the user's own\",\n    \"port\": 9100\n  }\n}";
  const fs::path file = box.write("config/settings.json", mine);
  fs::create_directories(box.path("data"));
  ::chmod(box.root().c_str(), 0755);
  give_to_nobody(box.path("config"));
  give_to_nobody(box.path("data"));
  // The user's file stays root's, owner-only: nobody cannot read it.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  const auto text = run_as_nobody(observe_app_as_its_user);
  ASSERT_TRUE(text) << "the child could not run as nobody";
  const json seen = json::parse(*text);
  EXPECT_TRUE(seen["defaults"].get<bool>()) << seen;
  EXPECT_EQ(seen["device_id"], 32) << "generated identifiers are kept in memory";
  EXPECT_TRUE(seen["warned"].get<bool>());
  const std::string reason = "not saving the settings: " + file.string() +
                             " could not be read at start-up (read " + file.string() +
                             ": Permission denied (os error 13))";
  EXPECT_EQ(seen["save"], reason);
  EXPECT_EQ(seen["modify"], reason);
  EXPECT_EQ(seen["update"], reason);
  EXPECT_EQ(seen["motd"], "") << "a refused save changes nothing in memory";
  EXPECT_FALSE(seen["voice"].get<bool>());
  EXPECT_TRUE(seen["voice_warned"].get<bool>());

  EXPECT_EQ(Sandbox::read(file), mine);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // No temporary, no copy moved aside: only the device list joined it.
  EXPECT_EQ(names_in(box.path("config")),
            (std::vector<std::string>{"settings.json", "syncplay-devices.json"}));
}

}  // namespace
}  // namespace hostdesk::test
