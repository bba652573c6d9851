// The real GTK/WebKit shell on a private display and session bus: the main
// window with the embedded page, the bridge, closing, a second launch,
// --minimized, the opener, a restart and a restart that cannot happen.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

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

struct WindowInfo {
  bool exists = false;
  bool viewable = false;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  std::string id;
};

// The main window: the largest top-level window of that title (the tray's
// fallback icon has one too).
WindowInfo window_info(const DesktopSession& s) {
  WindowInfo w;
  auto [tree_code, tree] = s.run({"xwininfo", "-root", "-tree"});
  if (tree_code != 0) return w;
  const std::regex line(R"re((0x[0-9a-f]+) "CorvanithHostdesk": \([^)]*\)\s+(\d+)x(\d+))re");
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
    const int width = std::stoi((*it)[2]);
    if (width > w.width) {
      w.exists = true;
      w.id = (*it)[1];
      w.width = width;
      w.height = std::stoi((*it)[3]);
    }
  }
  if (!w.exists) return w;
  auto [code, out] = s.run({"xwininfo", "-id", w.id});
  std::smatch m;
  if (code == 0 && std::regex_search(out, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")))
    w.x = std::stoi(m[1]);
  if (code == 0 && std::regex_search(out, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
    w.y = std::stoi(m[1]);
  w.viewable = code == 0 && out.find("Map State: IsViewable") != std::string::npos;
  return w;
}

bool has_line(const fs::path& file, const std::string& line) {
  for (const auto& l : read_lines(file)) {
    if (l == line) return true;
  }
  return false;
}

std::pair<int, std::string> activate(const DesktopSession& s, const std::string& action,
                                     const std::string& param = "[]") {
  return s.call_program("/com/corvanith/hostdesk", "org.gtk.Actions.Activate", {action, param, "{}"});
}

// Ended, also when nobody reaps it (it is not our child).
bool gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  stat >> skip >> skip >> state;
  return state == "Z";
}

class ShellWindow : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.ok()) << session_.error(); }
  fs::path out(const std::string& name) const { return session_.box().path("out/" + name); }
  bool page_done() const { return has_line(out("page.log"), "probe_done true"); }

  DesktopSession session_;
};

}  // namespace

TEST_F(ShellWindow, ShowsTheEmbeddedPageWhoseBridgeAnswersAndDeliversEvents) {
  Child app = session_.spawn({kHarness});
  ASSERT_TRUE(wait_for([&] { return page_done(); }, 60s)) << "the page's probe did not finish";
  const auto page = out("page.log");
  // Events emitted before the page listened arrive once it does.
  EXPECT_TRUE(has_line(page, R"(status {"syncplay":{"running":false},"version":"test"})"));
  EXPECT_TRUE(
      has_line(page, R"(log {"level":"info","message":"harness started","seq":1,"target":"lib","time":0})"));
  EXPECT_TRUE(has_line(page, R"(get_state {"harness":true})"));
  EXPECT_TRUE(has_line(page, R"(rejected "Command get_State not found")"));
  EXPECT_TRUE(has_line(
      page,
      R"(rejected "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean")"));
  EXPECT_TRUE(has_line(page, R"(rejected "only web links can be opened")"));
  EXPECT_TRUE(has_line(page, "open_url null"));
  EXPECT_TRUE(wait_for([&] {
    return session_.opened() == std::vector<std::string>{"https://example.org/watch?v=1"};
  })) << "the opener handed the link to the desktop's default handler";

  WindowInfo w;
  ASSERT_TRUE(wait_for([&] { return (w = window_info(session_)).viewable; }, 20s));
  EXPECT_EQ(w.width, 1080);
  EXPECT_EQ(w.height, 740);

  // The screenshot stays beside the test as an artefact; a blank window has one colour.
  fs::create_directories("artifacts");
  const auto shot = fs::absolute("artifacts/shell_main_window.png");
  const auto geometry = std::to_string(w.width) + "x" + std::to_string(w.height) + "+" + std::to_string(w.x) +
                        "+" + std::to_string(w.y);
  // The page may paint a moment after it reported: take shots until one shows something.
  const bool painted = wait_for(
      [&] {
        if (session_.run({"import", "-window", "root", "-crop", geometry, "+repage", shot.string()}).first !=
            0) {
          return false;
        }
        auto [code, colours] = session_.run({"identify", "-format", "%k", shot.string()});
        return code == 0 && std::stoi(colours) > 1;
      },
      20s, 200ms);
  EXPECT_TRUE(painted) << "the window is blank: " << shot;

  // The page's writeText put its text on the desktop clipboard.
  activate(session_, "read-clipboard");
  EXPECT_TRUE(wait_for([&] { return has_line(page, "clipboard room.example.org:8999"); }));

  // open_folder through the same dispatcher hands the folder to the file manager.
  activate(session_, "invoke", R"([<'{"cmd":"open_folder","args":{"which":"data"}}'>])");
  EXPECT_TRUE(wait_for([&] { return has_line(page, "reply null"); }));
  EXPECT_TRUE(wait_for([&] { return session_.opened().size() == 2; }));
  EXPECT_EQ(session_.opened().back(), out("data").string())
      << "a local folder reaches the handler as its path";
  EXPECT_TRUE(fs::is_directory(out("data")));
}

TEST_F(ShellWindow, ClosingHidesAndASecondLaunchBringsTheWindowBack) {
  Child app = session_.spawn({kHarness});
  ASSERT_TRUE(wait_for([&] { return window_info(session_).viewable; }, 60s));
  ASSERT_EQ(activate(session_, "close-window").first, 0);
  ASSERT_TRUE(wait_for([&] { return !window_info(session_).viewable; }, 20s));
  EXPECT_TRUE(app.running()) << "the program keeps running in the tray";

  Child second =
      session_.spawn({kHarness, "--minimized"}, {{"HARNESS_OUT", session_.box().path("second").string()}});
  fs::create_directories(session_.box().path("second"));
  EXPECT_EQ(second.wait(30s), 0) << "the second launch hands over and ends";
  EXPECT_TRUE(wait_for([&] { return window_info(session_).viewable; }, 20s));
  EXPECT_FALSE(fs::exists(session_.box().path("second/page.log")))
      << "the second launch started no page of its own";
  EXPECT_TRUE(app.running());
}

TEST_F(ShellWindow, MinimizedStartKeepsTheWindowHidden) {
  Child app = session_.spawn({kHarness, "--minimized"});
  // The page loads in the hidden window all the same.
  ASSERT_TRUE(wait_for([&] { return page_done(); }, 60s));
  EXPECT_FALSE(window_info(session_).viewable);
  EXPECT_TRUE(app.running());
}

TEST_F(ShellWindow, RestartStartsANewCopyAndEndsThisOneWithZero) {
  Child app = session_.spawn({kHarness, "--minimized"});
  ASSERT_TRUE(wait_for([&] { return page_done(); }, 60s));
  const auto first_pid = read_lines(out("pid")).at(0);
  fs::remove(out("page.log"));
  ASSERT_EQ(activate(session_, "restart").first, 0);
  EXPECT_EQ(app.wait(30s), 0);
  // The new copy is a primary instance of its own (its page runs again).
  ASSERT_TRUE(wait_for([&] { return page_done(); }, 60s));
  const auto second_pid = read_lines(out("pid")).at(0);
  EXPECT_NE(second_pid, first_pid);
  EXPECT_FALSE(window_info(session_).viewable) << "restarted with the same arguments";
  // The new copy is not our child: end it through its own quit path.
  Child adopted(std::stoi(second_pid));
  activate(session_, "invoke", R"([<'{"cmd":"quit_app"}'>])");
  EXPECT_TRUE(wait_for([&] { return gone(std::stoi(second_pid)); }, 30s));
}

TEST_F(ShellWindow, AStopSignalEndsTheProgramLikeQuit) {
  Child app = session_.spawn({kHarness, "--minimized"});
  ASSERT_TRUE(wait_for([&] { return page_done(); }, 60s));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(30s), 0);
}

TEST_F(ShellWindow, ARestartThatCannotStartTheNewCopyEndsWithOne) {
  // The program file is gone when the restart comes (an update that removed
  // it, a copy deleted meanwhile): nothing can run the new copy.
  const fs::path copy = session_.box().path("harness-copy");
  fs::copy_file(kHarness, copy);
  fs::permissions(copy, fs::perms::owner_all);
  Child app = session_.spawn({copy.string(), "--minimized"});
  ASSERT_TRUE(wait_for([&] { return page_done(); }, 60s));
  const auto first_pid = read_lines(out("pid")).at(0);
  fs::remove(copy);
  ASSERT_EQ(activate(session_, "restart").first, 0);
  EXPECT_EQ(app.wait(30s), 1) << "a restart that did not happen is not a clean quit";
  EXPECT_EQ(read_lines(out("pid")).at(0), first_pid) << "no new copy started";
}
