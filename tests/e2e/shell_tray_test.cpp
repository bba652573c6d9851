// The tray through the real indicator library on a session bus without a
// tray host: its menu as the desktop reads it (com.canonical.dbusmenu) and
// clicks sent the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/dbus_menu.h"
#include "support/desktop_session.h"
#include "support/wait_for.h"

using hostdesk::test::Child;
using hostdesk::test::DesktopSession;
using hostdesk::test::read_lines;
using hostdesk::test::wait_for;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kHarness = HOSTDESK_SHELL_HARNESS_PATH;

std::vector<hostdesk::test::MenuRow> layout(const DesktopSession& s) { return hostdesk::test::tray_layout(s); }
std::optional<hostdesk::test::MenuRow> row(const DesktopSession& s, const std::string& label) {
  return hostdesk::test::tray_row(s, label);
}
void click(const DesktopSession& s, const std::string& label) { ASSERT_TRUE(hostdesk::test::tray_click(s, label)) << label; }

}  // namespace

TEST(ShellTray, MenuItemsOverTheDesktopMenuProtocol) {
  DesktopSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  Child app = session.spawn({kHarness, "--minimized"});
  ASSERT_TRUE(wait_for([&] { return layout(session).size() == 17; }, 60s)) << "the menu was not exported";

  std::string labels;
  for (const auto& r : layout(session)) labels += r.label + (r.enabled ? "" : "(off)") + "|";
  EXPECT_EQ(
      labels,
      "Starting\u2026(off)|-|Open Control Panel|Open in Browser|-|Syncplay server|Voice chat (Syncplay port)|"
      "Jellyfin server|Plex|-|Copy Syncplay address(off)|Open Jellyfin(off)|Open Plex(off)|-|"
      "Start with system|Check for updates|Quit|");
  EXPECT_EQ(row(session, "Voice chat (Syncplay port)")->toggle, 1);

  // Start with system: the entry is written with the launch argument, and the
  // check mark follows what the system now holds.
  const auto entry = session.box().path("home/.config/autostart/corvanithhostdesk.desktop");
  click(session, "Start with system");
  ASSERT_TRUE(wait_for([&] { return fs::exists(entry); }));
  EXPECT_NE(hostdesk::test::Sandbox::read(entry).find(" --minimized\n"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return row(session, "Start with system")->toggle == 1; }));
  click(session, "Start with system");
  EXPECT_TRUE(wait_for([&] { return !fs::exists(entry); }));
  EXPECT_TRUE(wait_for([&] { return row(session, "Start with system")->toggle == 0; }));

  // A check item's mark shows the program's state, not the click.
  click(session, "Syncplay server");
  EXPECT_EQ(row(session, "Syncplay server")->toggle, 0);

  // "Open in Browser" opens a one-time sign-in link of the browser panel.
  click(session, "Open in Browser");
  // (The harness page opens a link of its own as well.)
  EXPECT_TRUE(wait_for([&] {
    const auto opened = session.opened();
    return std::find(opened.begin(), opened.end(), "http://127.0.0.1:8097/api/auth?token=harness-token") !=
           opened.end();
  }));

  click(session, "Quit");
  EXPECT_EQ(app.wait(30s), 0);
}

// The program itself: its window comes up, a second launch hands over and
// ends with 0, "--minimized" stays in the tray, and the tray's Quit ends it.
TEST(ShellProgram, StartsSecondLaunchAndQuit) {
  DesktopSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  Child app = session.spawn({HOSTDESK_EXE_PATH});
  ASSERT_TRUE(wait_for([&] { return layout(session).size() == 17; }, 60s)) << "the program did not set up";
  auto [code, tree] = session.run({"xwininfo", "-root", "-tree"});
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(
      std::regex_search(tree, std::regex(R"("CorvanithHostdesk": \("corvanithhostdesk"[^)]*\)\s+1080x740)")))
      << tree;

  Child second = session.spawn({HOSTDESK_EXE_PATH, "--voice"});
  EXPECT_EQ(second.wait(30s), 0);
  click(session, "Quit");
  EXPECT_EQ(app.wait(30s), 0);

  Child hidden = session.spawn({HOSTDESK_EXE_PATH, "--minimized"});
  ASSERT_TRUE(wait_for([&] { return layout(session).size() == 17; }, 60s));
  auto [code2, tree2] = session.run({"xwininfo", "-root", "-tree"});
  EXPECT_FALSE(
      std::regex_search(tree2, std::regex(R"("CorvanithHostdesk": \("corvanithhostdesk"[^)]*\)\s+1080x740)")))
      << "a hidden window is never mapped: " << tree2;
  click(session, "Open Control Panel");
  EXPECT_TRUE(wait_for([&] {
    auto [c, t] = session.run({"xwininfo", "-root", "-tree"});
    return std::regex_search(t,
                             std::regex(R"("CorvanithHostdesk": \("corvanithhostdesk"[^)]*\)\s+1080x740)"));
  }));
}
