// The install of a kept download: the program file replaced only by a copy
// that starts, the texts of each refusal, the download kept for another
// try, and the restart asked for with the replaced path.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include "lib/run_events.h"
#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/shell/shell.h"
#include "support/as_nobody.h"
#include "support/fd_report.h"
#include "update_fixture.h"
#include "updates/program_file.h"
#include "updates/restart_trial.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

class UpdateInstall : public UpdateFixture {
 protected:
  // The download of `program` kept, as a check leaves it.
  void keep(const std::string& program) {
    site_.offer(UpdateOffer::newer, "2.2.0", program);
    auto checked = call("check_for_update");
    ASSERT_TRUE(checked.ok) << checked.text;
    ASSERT_EQ(update_part()["phase"], "ready");
  }

  // Names in the program's folder other than the program itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(program_.parent_path()))
      if (e.path() != program_) out.push_back(e.path().filename().string());
    return out;
  }

  updates::ReplaceRequest request_for(const std::string& bytes) {
    const auto source = sandbox_.write("new/program", bytes);
    updates::ReplaceRequest r;
    r.program = program_;
    r.source = source;
    r.size = bytes.size();
    r.sha256 = platform::hex_encode(platform::crypto::sha256(bytes));
    r.start_limit = 5s;
    return r;
  }
};

TEST_F(UpdateInstall, NothingKeptIsNothingToInstall) {
  auto answer = call("install_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "No update is ready to install");
  EXPECT_EQ(update_part()["phase"], "idle");
}

TEST_F(UpdateInstall, AnUpdateThatDoesNotStartIsRefusedAndStaysKept) {
  keep(failing_program());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = call("install_update");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "the new version does not start on this computer");
    auto part = update_part();
    EXPECT_EQ(part["phase"], "ready") << "another try is possible";
    EXPECT_EQ(part["error"], "Could not install the update: the new version does not start on this computer");
    EXPECT_TRUE(app_->updates()->pending());
    EXPECT_EQ(program_text(), good_program("old")) << "the old program stays";
    EXPECT_TRUE(leftovers().empty()) << "the temporary file is removed";
    EXPECT_EQ(shutdowns_, 0);
  }
  EXPECT_EQ(log_count("installing update version=2.2.0"), 2u);
  EXPECT_EQ(log_count("update install failed error=the new version does not start on this computer"), 2u);
}

// A kept download that changed on disk (or went) is of no use: dropped, so
// the next check downloads it again instead of every install failing.
TEST_F(UpdateInstall, AKeptDownloadChangedOnDiskIsDroppedAndDownloadedAgain) {
  struct Case {
    const char* name;
    bool removed;      // the kept file went, else it grew by a line
    bool check_first;  // the next step is a check, else an install
  };
  const Case cases[] = {
      {"changed, then an install", false, false},
      {"changed, then a check", false, true},
      {"gone, then an install", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild();
    const int before = site_.file_requests();
    keep(good_program("new"));
    const auto kept = app_->updates()->pending()->file;
    if (c.removed) {
      std::filesystem::remove(kept);
    } else {
      std::ofstream(kept, std::ios::app) << "echo injected\n";
    }
    if (!c.check_first) {
      auto answer = call("install_update");
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text,
                c.removed ? "the downloaded update cannot be read: No such file or directory (os error 2)"
                          : "the downloaded update no longer matches its signed size and digest");
      auto part = update_part();
      EXPECT_EQ(part["phase"], "error") << "nothing is ready any more";
      EXPECT_EQ(part["error"], "Could not install the update: " + answer.text);
      EXPECT_FALSE(app_->updates()->pending());
      EXPECT_FALSE(std::filesystem::exists(kept));
      EXPECT_EQ(program_text(), good_program("old"));
      EXPECT_TRUE(leftovers().empty());
      EXPECT_EQ(call("install_update").text, "No update is ready to install");
    }
    auto checked = call("check_for_update");
    ASSERT_TRUE(checked.ok) << checked.text;
    EXPECT_EQ(site_.file_requests() - before, 2) << "downloaded again";
    EXPECT_EQ(update_part()["phase"], "ready");
    auto installed = call("install_update");
    EXPECT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(program_text(), good_program("new"));
    std::filesystem::remove(program_);
    std::filesystem::rename(updates::previous_path(program_), program_);
  }
}

// The "--help" trial of a new file gets nothing of the program's open files
// or sockets.
TEST_F(UpdateInstall, TheStartCheckKeepsOnlyItsStandardStreams) {
  LeakedDescriptors leak;
  const auto report = sandbox_.path("help.fds");
  auto request = request_for("#!/bin/sh\n" + fd_report_command(report) + "\n");
  ASSERT_TRUE(updates::replace_program(request));
  EXPECT_EQ(reported_fds(report), kStandardStreamsOnly);
}

TEST_F(UpdateInstall, FoldersThatCannotBeWrittenGiveTheSystemsReason) {
  const auto request = request_for(good_program("new"));
  const auto folder = program_.parent_path();
  // A read-only bind mount over the program's folder, in a mount namespace
  // of the child's own.
  auto read_only = run_in_child([&]() -> std::optional<std::string> {
    const bool mounted =
        ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!mounted) return std::nullopt;
    auto r = updates::replace_program(request);
    return r ? std::string("replaced") : r.error();
  });
  ASSERT_TRUE(read_only) << "the child could not set up its mount";
  EXPECT_EQ(*read_only, "cannot write in " + folder.string() + ": Read-only file system (os error 30)");
  // A folder of root's that nobody may not write in.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::filesystem::permissions(request.source.parent_path(), std::filesystem::perms(0755));
  auto as_nobody = run_as_nobody([&] {
    auto r = updates::replace_program(request);
    return r ? std::string("replaced") : r.error();
  });
  ASSERT_TRUE(as_nobody);
  EXPECT_EQ(*as_nobody, "cannot write in " + folder.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(program_text(), good_program("old"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateInstall, AnInstallReplacesTheProgramKeepsTheOldOneAndAsksForTheRestart) {
  keep(good_program("new"));
  platform::shell::set_restart_action(nullptr);
  auto answer = call("install_update");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(program_text(), good_program("new"));
  EXPECT_EQ(std::filesystem::status(program_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  // The way back, until the new copy says it started.
  EXPECT_EQ(leftovers(), std::vector<std::string>{".corvanithhostdesk.previous"});
  EXPECT_EQ(Sandbox::read(updates::previous_path(program_)), good_program("old"));
  EXPECT_EQ(Sandbox::read(app_->data_dir() / "update-trial.json"), R"({"version":"2.2.0"})");
  EXPECT_TRUE(platform::shell::has_restart_action()) << "the restart watches the new copy start";
  EXPECT_EQ(update_part()["phase"], "installing");
  EXPECT_EQ(shutdowns_, 1) << "the ordered shutdown is asked for";
  EXPECT_TRUE(lib::run_flags().restart_after_shutdown.load());
  EXPECT_EQ(platform::shell::restart_program(), program_) << "the restart starts the replaced path";
}

}  // namespace
}  // namespace hostdesk::test
