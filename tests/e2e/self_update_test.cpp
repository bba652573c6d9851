// The real program, copied to a scratch folder, updating itself from the
// loopback release site through its tray: the copy is replaced by a small
// signed script that records how it was started and reports its start, the
// old process shuts down in order, sees the report and ends with 0, and the
// script starts with the same arguments once the folders' lock is free (also
// with no session bus, where the lock is all that keeps a second copy out),
// with none of the program's descriptors; a new file that cannot start is
// refused before the rename and the old program goes on running; one that
// passes its "--help" but ends at start is replaced by the old program,
// which shows why; quitting during a download ends the program at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "support/dbus_menu.h"
#include "support/desktop_session.h"
#include "support/fd_report.h"
#include "support/test_ca.h"
#include "support/update_feed_stand_in.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    program_ = session_.box().path("bin/corvanithhostdesk");
    fs::create_directories(program_.parent_path());
    fs::copy_file(HOSTDESK_EXE_PATH, program_);
    fs::permissions(program_, fs::perms(0755));
    record_ = session_.box().path("started.txt");
    const nlohmann::json table = {
        {"release_feed", {{"base", site_.feed_url()}, {"ca_file", site_.ca_file()}}},
        {"release_key", site_.public_key()}};
    endpoints_ = session_.box().write("endpoints.json", table.dump());
  }

  // A copy the old process started again is no child of the test's: it goes here.
  void TearDown() override {
    for (const int pid : copies_running()) ::kill(pid, SIGKILL);
  }

  // A new version that answers --help and otherwise writes its arguments and
  // whether the folders' lock was free when it started, then reports its
  // start as the program does at the end of its set-up. Both runs record
  // their descriptors.
  std::string recording_script() const {
    return "#!/bin/sh\nif [ \"$1\" = --help ]; then " + fd_report_command(help_fds_) + "; exit 0; fi\n" +
           fd_report_command(restart_fds_) +
           "\nif flock -n \"$CORVANITHHOSTDESK_HOME/config/instance.lock\" true; then lock=free; else "
           "lock=held; fi\n"
           "printf '%s\\n' \"$@\" \"lock=$lock\" > '" +
           record_.string() +
           "'\n"
           "printf 2.2.0 > \"$CORVANITHHOSTDESK_HOME/data/update-started\"\n";
  }

  // The copies of the real program running from the scratch folder.
  std::vector<int> copies_running() const {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      const auto exe = fs::read_symlink(e.path() / "exe", link_ec);
      if (!link_ec && exe == program_) out.push_back(std::stoi(e.path().filename().string()));
    }
    return out;
  }

  Child start(std::map<std::string, std::string> env = {}) {
    env["CORVANITHHOSTDESK_TEST_ENDPOINTS"] = endpoints_.string();
    return session_.spawn({program_.string(), "--minimized"}, env);
  }

  // The old copy has shut down and ended with 0; the script in its place
  // started with the same arguments and found the folders free.
  void expect_restarted(Child& app, std::chrono::seconds within = 60s) {
    EXPECT_EQ(app.wait(within), 0) << "the old copy shuts down and ends with 0";
    ASSERT_TRUE(wait_for(
        [&] { return fs::exists(record_) && Sandbox::read(record_).find("lock=") != std::string::npos; },
        30s));
    EXPECT_EQ(Sandbox::read(record_), "--minimized\nlock=free\n");
    EXPECT_EQ(Sandbox::read(program_), recording_script());
    EXPECT_FALSE(fs::exists(program_.parent_path() / ".corvanithhostdesk.previous"))
        << "the old file goes once the new copy reported its start";
    const auto log = Sandbox::read(session_.programs_log());
    for (const char* line :
         {"installing update version=2.2.0", "shutting down",
          "update releases are checked against a test key", "the new version started version=2.2.0"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Neither the start check nor the new copy got the program's descriptors
    // (nor the test's, which the program was started holding).
    EXPECT_EQ(reported_fds(help_fds_), kStandardStreamsOnly);
    EXPECT_EQ(reported_fds(restart_fds_), kStandardStreamsOnly);
  }

  // Checks through the tray until the update is ready.
  void check_until_ready() {
    ASSERT_TRUE(wait_for([&] { return tray_row(session_, "Check for updates").has_value(); }, 60s))
        << "the tray's update entry did not appear";
    ASSERT_TRUE(tray_click(session_, "Check for updates"));
    ASSERT_TRUE(wait_for([&] { return tray_row(session_, "Install update 2.2.0").has_value(); }, 30s))
        << Sandbox::read(session_.programs_log());
  }

  DesktopSession session_;
  TestCa ca_;
  UpdateFeedStandIn site_{ca_, session_.box().path("site")};
  LeakedDescriptors leak_;
  fs::path program_;
  fs::path record_;
  fs::path endpoints_;
  fs::path help_fds_ = session_.box().path("help.fds");
  fs::path restart_fds_ = session_.box().path("restart.fds");
};

TEST_F(SelfUpdate, TheTrayInstallsTheSignedUpdateAndTheNewCopyStartsWithTheSameArguments) {
  site_.offer(UpdateOffer::newer, "2.2.0", recording_script());
  Child app = start();
  check_until_ready();
  ASSERT_TRUE(tray_click(session_, "Install update 2.2.0"));
  expect_restarted(app);
}

// No bus: no tray and no hand-over to a running copy, so the unattended
// install of the update loop (its first round comes a minute after the
// start) is what installs, and the folders' lock must be free before the
// new copy starts.
TEST_F(SelfUpdate, WithoutASessionBusTheUnattendedInstallStartsTheNewCopyOnTheFreedFolders) {
  site_.offer(UpdateOffer::newer, "2.2.0", recording_script());
  session_.box().write("app/config/settings.json",
                       R"({"updates": {"auto": true}, "syncplay": {"enabled": false}})");
  Child app = start({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + session_.box().path("no-bus").string()}});
  expect_restarted(app, 150s);
  EXPECT_EQ(site_.feed_requests(), 1);
}

TEST_F(SelfUpdate, ANewFileThatCannotStartIsRefusedAndTheOldCopyRunsOn) {
  const std::string original = Sandbox::read(program_);
  site_.offer(UpdateOffer::newer, "2.2.0", "#!/bin/sh\nexit 7\n");
  Child app = start();
  check_until_ready();
  ASSERT_TRUE(tray_click(session_, "Install update 2.2.0"));
  ASSERT_TRUE(wait_for(
      [&] {
        return Sandbox::read(session_.programs_log()).find("update install failed") != std::string::npos;
      },
      30s));
  EXPECT_TRUE(wait_for([&] { return tray_row(session_, "Install update 2.2.0").has_value(); }, 10s))
      << "the download stays ready for another try";
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(Sandbox::read(program_) == original) << "the old program file is unchanged";
  EXPECT_FALSE(fs::exists(record_));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(program_.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left";
  ASSERT_TRUE(tray_click(session_, "Quit"));
  EXPECT_EQ(app.wait(60s), 0);
}

// A signed new file that passes its "--help" but ends at start: the old
// process puts its own file back and starts it, and that copy shows why.
TEST_F(SelfUpdate, ANewCopyThatEndsAtStartIsReplacedByTheOldProgramWhichShowsWhy) {
  const std::string original = Sandbox::read(program_);
  site_.offer(UpdateOffer::newer, "2.2.0", "#!/bin/sh\n[ \"$1\" = --help ] && exit 0\nexit 1\n");
  Child app = start();
  check_until_ready();
  ASSERT_TRUE(tray_click(session_, "Install update 2.2.0"));
  EXPECT_EQ(app.wait(60s), 0) << "the old process ends once the old program runs again";
  EXPECT_TRUE(Sandbox::read(program_) == original) << "the old program file is back";
  EXPECT_FALSE(fs::exists(program_.parent_path() / ".corvanithhostdesk.previous"));
  ASSERT_TRUE(wait_for([&] { return !copies_running().empty(); }, 30s));
  const int again = copies_running().front();
  // The copy that runs now shows the failure (the Updates card reads the
  // same status) and logs it; the record stays for the unattended install.
  const std::string why =
      "update install failed error=version 2.2.0 did not start (it ended with exit code 1 during its start); "
      "the "
      "previous version was put back";
  const auto record = session_.box().path("app/data/update-failed.json");
  ASSERT_TRUE(
      wait_for([&] { return Sandbox::read(record).find("\"reported\":true") != std::string::npos; }, 60s))
      << Sandbox::read(session_.programs_log());
  const auto log = Sandbox::read(session_.programs_log());
  EXPECT_NE(log.find(why), log.rfind(why)) << "the old process and the copy started again both log it\n"
                                           << log;
  ASSERT_TRUE(wait_for([&] { return tray_row(session_, "Check for updates").has_value(); }, 60s));
  ASSERT_TRUE(tray_click(session_, "Quit"));
  EXPECT_TRUE(wait_for([&] { return ::kill(again, 0) != 0; }, 60s)) << "the copy started again quits";
}

// Quit while the download hangs halfway: the process ends at once instead of
// waiting for the transfer, and the program starts again right away.
TEST_F(SelfUpdate, QuitDuringADownloadEndsTheProgramAndItStartsAgain) {
  site_.offer(UpdateOffer::hang, "2.2.0", recording_script());
  Child app = start();
  ASSERT_TRUE(wait_for([&] { return tray_row(session_, "Check for updates").has_value(); }, 60s));
  ASSERT_TRUE(tray_click(session_, "Check for updates"));
  ASSERT_TRUE(wait_for([&] { return tray_row(session_, "Downloading update\u2026").has_value(); }, 30s));
  ASSERT_TRUE(tray_click(session_, "Quit"));
  // Generous: the shutdown itself takes well under a second here, and the
  // transfer's own stall limit (30 s) would come much later.
  EXPECT_EQ(app.wait(15s), 0) << Sandbox::read(session_.programs_log());
  Child second = start();
  ASSERT_TRUE(wait_for([&] { return tray_row(session_, "Check for updates").has_value(); }, 60s))
      << Sandbox::read(session_.programs_log());
  EXPECT_TRUE(second.running());
  ASSERT_TRUE(tray_click(session_, "Quit"));
  EXPECT_EQ(second.wait(60s), 0);
}

}  // namespace
}  // namespace hostdesk::test
