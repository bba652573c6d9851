/*
 * Checks how a start-up entry is written, read back, removed and refused, with XDG_CONFIG_HOME
 * pointed into a sandbox before the Autostart object is made, so the entry lands under the
 * sandbox's config folder. What the object reports is compared with the desktop file on disk. A
 * table then pins how the Exec line is quoted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/autostart.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

using hostdesk::platform::Autostart;
using hostdesk::test::Sandbox;
using hostdesk::test::ScopedEnv;

TEST(ShellAutostart, WritesReadsBackAndRemovesTheEntry) {
  Sandbox box;
  ScopedEnv home("XDG_CONFIG_HOME", box.path("config"));
  Autostart a("corvanithhostdesk", "/opt/Corvanith Hostdesk/bin/corvanithhostdesk", {"--minimized"});
  // With no entry on disk the query still yields a value, which is false; it is not an error.
  EXPECT_FALSE(*a.is_enabled());
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(*a.is_enabled());
  const auto entry = box.path("config/autostart/corvanithhostdesk.desktop");
  EXPECT_EQ(*a.entry_path(), entry);
  const auto text = Sandbox::read(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // A path with a blank is quoted; the launch argument follows it.
  EXPECT_NE(text.find("\nExec=\"/opt/Corvanith Hostdesk/bin/corvanithhostdesk\" --minimized\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(a.enable()) << "enabling twice is harmless";
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(*a.is_enabled());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(a.disable()) << "disabling what is not there is harmless";
}

TEST(ShellAutostart, HiddenEntriesAndUnwritableFolders) {
  Sandbox box;
  ScopedEnv home("XDG_CONFIG_HOME", box.path("config"));
  Autostart a("corvanithhostdesk", "/usr/bin/corvanithhostdesk", {"--minimized"});
  box.write("config/autostart/corvanithhostdesk.desktop", "[Desktop Entry]\nHidden=true\n");
  EXPECT_FALSE(*a.is_enabled()) << "an entry switched off in the desktop's settings";

  // A plain file takes the folder's name, so creating the folder fails even for root, whom
  // permission bits would not stop.
  std::filesystem::remove_all(box.path("config/autostart"));
  std::filesystem::create_directories(box.path("config"));
  box.write("config/autostart", "a file where the folder should be");
  auto r = a.enable();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create ")) << r.error();
  EXPECT_FALSE(*a.is_enabled());
}

TEST(ShellAutostart, ExecLineQuotesReservedCharacters) {
  struct Case {
    const char* exe;
    const char* line;
  };
  // A blank needs only the surrounding quotes. In the last row `$`, the backtick, the double quote
  // and the backslash each gain a backslash inside those quotes.
  const Case cases[] = {
      {"/usr/bin/corvanithhostdesk", "/usr/bin/corvanithhostdesk --minimized"},
      {"/home/a b/x", "\"/home/a b/x\" --minimized"},
      {"/home/$x`y\"z\\w", "\"/home/\\$x\\`y\\\"z\\\\w\" --minimized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Autostart("n", c.exe, {"--minimized"}).exec_line(), c.line) << c.exe;
  }
}
