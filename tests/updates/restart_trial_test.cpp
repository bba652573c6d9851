// The restart after an update, with scripts as the program's two versions:
// a new copy that reports its start stays; one that ends at start, hangs or
// cannot be started is replaced by the old file, started with the same
// arguments; the failure is shown once by the copy that then runs and keeps
// that version from the unattended install.

#include "updates/restart_trial.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fd_report.h"
#include "update_fixture.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Plays the restart after an update with shell scripts: the old version waits at `previous`, a
// test installs the new one at `program`, and `run_trial` starts it and decides which stays. The
// scripts answer through files in the sandbox, and a new copy counts as started once its version
// stands in data/update-started. `begin_trial` has to come first, as its record names the version
// that may report. `FailedUpdate` continues from the failure record, through the App's state, log
// and unattended install.
class RestartTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box_.path("data"));
    trial_.version = "2.2.0";
    trial_.data_dir = box_.path("data");
    trial_.program = box_.path("bin/corvanithhostdesk");
    trial_.previous = updates::previous_path(trial_.program);
    // Short for the sake of the hanging case; the expected reason "within 2 s" depends on it.
    trial_.limit = 2s;
    // The old version records that it started, with what, and its descriptors.
    install(trial_.previous, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + box_.path("old-started").string() +
                                 ".tmp'\n" + fd_report_command(box_.path("old.fds")) + "\nmv '" +
                                 box_.path("old-started").string() + ".tmp' '" +
                                 box_.path("old-started").string() + "'\n");
    // Read before a trial can move or remove the file; a rollback must bring back exactly these
    // bytes.
    old_bytes_ = Sandbox::read(trial_.previous);
    ASSERT_TRUE(updates::begin_trial(trial_));
  }

  // Writing to an existing file keeps its mode, so the mode is set on every call.
  void install(const fs::path& at, const std::string& text) const {
    fs::create_directories(at.parent_path());
    std::ofstream(at) << text;
    fs::permissions(at, fs::perms(0755));
  }
  // A new version: `body` runs after it records its descriptors and pid.
  std::string new_version(const std::string& body) const {
    // `$$` is the shell's own pid. `exec sleep 600` keeps that pid, so the hanging process can be
    // looked up by it later.
    return "#!/bin/sh\necho $$ > '" + box_.path("new.pid").string() + "'\n" +
           fd_report_command(box_.path("new.fds")) + "\n" + body + "\n";
  }
  // Leaves what `report_started` leaves: the bare version without a newline.
  std::string report_line() const {
    return "printf 2.2.0 > '" + box_.path("data/update-started").string() + "'";
  }
  std::optional<json> failed_record() const {
    const auto text = Sandbox::read(box_.path("data/update-failed.json"));
    if (text.empty()) return std::nullopt;
    return json::parse(text);
  }
  // The old script writes under a .tmp name and renames it as its last step, after the descriptor
  // report, so once this is true both files are complete.
  bool old_started() const { return fs::exists(box_.path("old-started")); }

  Sandbox box_{false};
  updates::Trial trial_;
  std::string old_bytes_;
  const std::vector<std::string> argv_{"corvanithhostdesk", "--minimized"};
};

TEST_F(RestartTrial, ANewCopyThatReportsItsStartStays) {
  const std::string text = new_version(report_line());
  install(trial_.program, text);
  LeakedDescriptors leak;
  EXPECT_TRUE(updates::run_trial(trial_, argv_));
  EXPECT_EQ(Sandbox::read(trial_.program), text);
  // A successful start ends the trial: the way back, the trial's record and the report itself are
  // all removed.
  for (const char* gone : {"bin/.corvanithhostdesk.previous", "data/update-trial.json", "data/update-started",
                           "data/update-failed.json"})
    EXPECT_FALSE(fs::exists(box_.path(gone))) << gone;
  EXPECT_FALSE(old_started());
  EXPECT_EQ(reported_fds(box_.path("new.fds")), kStandardStreamsOnly)
      << "the restarted copy gets nothing else";
}

TEST_F(RestartTrial, ANewCopyThatDoesNotStartIsReplacedByTheOldOne) {
  struct Case {
    const char* name;
    std::string program;  // empty: the file cannot be executed
    std::string reason;
  };
  // An exit code, a signal, the time limit and a failed start each give their own reason. Signal
  // 11 is SIGSEGV; error 13 is EACCES, from the mode 0644 set below.
  const Case cases[] = {
      {"ends at start", new_version("exit 1"), "it ended with exit code 1 during its start"},
      {"dies at start", new_version("kill -SEGV $$"), "it ended by signal 11 during its start"},
      {"hangs", new_version("exec sleep 600"), "it did not report a complete start within 2 s"},
      {"cannot be started", "", "it could not be started: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A left-over old-started would end the wait below at once, and a left-over new.pid would be
    // looked up in the last case, which writes none.
    for (const char* f : {"old-started", "new.pid", "data/update-failed.json"}) fs::remove(box_.path(f));
    // The rollback of the case before moved the kept file to the program's path, so the old
    // version is copied back from there.
    if (!fs::exists(trial_.previous)) fs::copy_file(trial_.program, trial_.previous);
    // Needed for each case, since the end of a trial removes its record.
    ASSERT_TRUE(updates::begin_trial(trial_));
    if (c.program.empty()) {
      install(trial_.program, "#!/bin/sh\nexit 0\n");
      // `install` has just made it executable; taking that away makes the start itself fail, not
      // the script.
      fs::permissions(trial_.program, fs::perms(0644));
    } else {
      install(trial_.program, c.program);
    }
    LeakedDescriptors leak;
    // True although the new copy failed: the old one could be put back. Without the kept file the
    // result is false.
    EXPECT_TRUE(updates::run_trial(trial_, argv_));

    EXPECT_EQ(Sandbox::read(trial_.program), old_bytes_) << "the old file is back";
    EXPECT_FALSE(fs::exists(trial_.previous));
    // The old script may still be writing when `run_trial` returns.
    ASSERT_TRUE(wait_for([&] { return old_started(); }, 10s)) << "the old file is started";
    EXPECT_EQ(Sandbox::read(box_.path("old-started")), "--minimized\n");
    EXPECT_EQ(reported_fds(box_.path("old.fds")), kStandardStreamsOnly);
    const auto record = failed_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(
        *record,
        json({{"version", "2.2.0"},
              {"error", "version 2.2.0 did not start (" + c.reason + "); the previous version was put back"},
              {"reported", false}}));
    EXPECT_FALSE(fs::exists(box_.path("data/update-trial.json")));
    if (fs::exists(box_.path("new.pid"))) {
      const int pid = std::stoi(Sandbox::read(box_.path("new.pid")));
      // Signal 0 sends nothing and only asks whether the process exists; the call fails once it
      // has ended and been reaped.
      EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; }, 5s)) << "no part of the new copy runs on";
    }
  }
}

TEST_F(RestartTrial, WithoutTheKeptFileNothingCanBePutBack) {
  install(trial_.program, new_version("exit 1"));
  fs::remove(trial_.previous);
  EXPECT_FALSE(updates::run_trial(trial_, argv_));
  EXPECT_FALSE(old_started());
}

// The report belongs to the version the trial names; it ends an earlier
// failure's hold on the unattended install.
TEST_F(RestartTrial, OnlyTheVersionOnTrialReportsItsStart) {
  box_.write("data/update-failed.json", R"({"version":"2.1.9","error":"x","reported":true})");
  // A version other than the one on trial changes nothing: no report is written and the earlier
  // failure stays on record.
  updates::report_started(trial_.data_dir, "2.1.0");
  EXPECT_FALSE(fs::exists(box_.path("data/update-started")));
  EXPECT_TRUE(fs::exists(box_.path("data/update-failed.json")));
  updates::report_started(trial_.data_dir, "2.2.0");
  EXPECT_EQ(Sandbox::read(box_.path("data/update-started")), "2.2.0");
  EXPECT_FALSE(fs::exists(box_.path("data/update-failed.json")));
  EXPECT_EQ(fs::status(box_.path("data/update-started")).permissions() & fs::perms::all, fs::perms(0600));
  // Removed by hand, so the last check cannot find the report of the call above.
  fs::remove(box_.path("data/update-started"));
  updates::abandon_trial(trial_);
  updates::report_started(trial_.data_dir, "2.2.0");
  EXPECT_FALSE(fs::exists(box_.path("data/update-started"))) << "no trial, no report";
}

class FailedUpdate : public UpdateFixture {
 protected:
  void SetUp() override {
    // Written before the base SetUp, which builds the App: the record has to be there at that
    // start.
    sandbox_.write("data/update-failed.json",
                   json({{"version", "2.2.0"}, {"error", kError}, {"reported", false}}).dump());
    UpdateFixture::SetUp();
  }
  static constexpr const char* kError =
      "version 2.2.0 did not start (it ended with exit code 1 during its start); the previous version was "
      "put back";
};

TEST_F(FailedUpdate, TheCopyPutBackShowsTheFailureOnce) {
  auto part = update_part();
  EXPECT_EQ(part["phase"], "error");
  EXPECT_EQ(part["version"], "2.2.0");
  EXPECT_EQ(part["error"], std::string("Could not install the update: ") + kError);
  EXPECT_EQ(log_count(std::string("update install failed error=") + kError), 1u);
  // This flag on disk is what carries "already shown" over to the next start.
  EXPECT_EQ(json::parse(Sandbox::read(app_->data_dir() / "update-failed.json"))["reported"], true);
  rebuild();  // the next start
  EXPECT_EQ(update_part()["phase"], "idle");
  // `rebuild()` does not clear the log, so a total of one covers both starts.
  EXPECT_EQ(log_count("update install failed"), 1u);
  // Shown once, but not forgotten: the version is still held back from the unattended install.
  EXPECT_EQ(app_->updates()->failed_version(), "2.2.0");
}

TEST_F(FailedUpdate, ThatVersionIsInstalledOnlyWhenAsked) {
  site_.offer(UpdateOffer::newer, "2.2.0", good_program("new"));
  // Makes the download ready, so the refusal below comes from the earlier failure and not from
  // having nothing to install.
  ASSERT_TRUE(call("check_for_update").ok);
  run_on_runtime(updates::install_when_idle(app_));
  EXPECT_EQ(program_text(), good_program("old"));
  EXPECT_EQ(shutdowns_, 0);
  EXPECT_EQ(log_count(updates::kFailedBefore), 1u);
  // The same kept download goes in when the command asks for it; the hold binds only
  // `install_when_idle`.
  auto asked = call("install_update");
  EXPECT_TRUE(asked.ok) << asked.text;
  EXPECT_EQ(program_text(), good_program("new"));
  EXPECT_EQ(shutdowns_, 1);
}

}  // namespace
}  // namespace hostdesk::test
