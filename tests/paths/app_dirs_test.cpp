// The choice of the config and data folders from the environment.
#include "paths/app_dirs.h"

#include <gtest/gtest.h>

#include <map>

namespace hostdesk::paths {
namespace {

// The environment in env is complete: a name left out counts as unset, which differs from a name
// set to an empty string.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::string config;
  std::string data;
};

// The two folders are chosen separately: with XDG_CONFIG_HOME "cfg" and XDG_DATA_HOME "/xd", the
// config folder falls back to /h/.config while the data folder still uses /xd. The program's own
// home variable decides both at once, and may be relative where an XDG value may not.
TEST(AppDirs, FollowsHomeVariableThenXdgThenHome) {
  const std::vector<Case> cases = {
      {"own home wins",
       {{"CORVANITHHOSTDESK_HOME", "/srv/hd"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       "/srv/hd/config",
       "/srv/hd/data"},
      {"own home used unchanged", {{"CORVANITHHOSTDESK_HOME", "rel/dir"}}, "rel/dir/config", "rel/dir/data"},
      {"xdg folders",
       {{"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}, {"HOME", "/h"}},
       "/xc/corvanithhostdesk",
       "/xd/corvanithhostdesk"},
      {"home fallback",
       {{"HOME", "/home/ann"}},
       "/home/ann/.config/corvanithhostdesk",
       "/home/ann/.local/share/corvanithhostdesk"},
      {"relative xdg ignored",
       {{"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "/xd"}, {"HOME", "/h"}},
       "/h/.config/corvanithhostdesk",
       "/xd/corvanithhostdesk"},
      {"empty xdg ignored",
       {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config/corvanithhostdesk",
       "/h/.local/share/corvanithhostdesk"},
      {"invalid UTF-8 own home ignored",
       {{"CORVANITHHOSTDESK_HOME", "/bad\xFF"}, {"HOME", "/h"}},
       "/h/.config/corvanithhostdesk",
       "/h/.local/share/corvanithhostdesk"},
  };
  for (const auto& c : cases) {
    // The lookup reads the case's map, so the variables of the machine running the test have no
    // influence. Empty values are passed on as they are, leaving app_dirs to reject them.
    auto dirs = app_dirs([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(dirs.has_value()) << c.name << ": " << dirs.error();
    EXPECT_EQ(dirs->config.string(), c.config) << c.name;
    EXPECT_EQ(dirs->data.string(), c.data) << c.name;
  }
}

TEST(AppDirs, WithoutHomeVariableFallsBackToTheUserDatabase) {
  // HOME unset: the user database still knows this user's home.
  auto dirs = app_dirs([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(dirs.has_value()) << dirs.error();
  // The start of the path depends on the account running the test, so just the ending is compared.
  EXPECT_TRUE(dirs->config.string().ends_with("/.config/corvanithhostdesk")) << dirs->config;
}

}  // namespace
}  // namespace hostdesk::paths
