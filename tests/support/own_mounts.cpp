/*
 * Runs a gtest case again under unshare and mounts tmpfs file systems for it there. The
 * environment marker tells the two processes apart: the outer one starts the child and reports its
 * exit code and log, the inner one sees the marker and really mounts. TmpfsMount relies on the
 * same marker, so it leaves the host's mounts alone in a normal run.
 */
#include "support/own_mounts.h"

#include <sys/mount.h>

#include <cstdlib>

#include "support/desktop_session.h"
#include "support/sandbox.h"

namespace hostdesk::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = "HOSTDESK_OWN_MOUNTS";

// "size=8m,noexec": "noexec" is a flag of the mount call, the rest goes to
// tmpfs as its options.
std::pair<unsigned long, std::string> flags_and_data(const std::string& options) {
  unsigned long flags = 0;
  std::string data;
  std::size_t start = 0;
  // With no comma left, `comma` becomes the size and `start` one more, which ends the loop. For
  // "size=8m,noexec" (14 characters) the pieces start at 0 and 8, then `start` is 15. Empty pieces
  // are dropped.
  while (start <= options.size()) {
    auto comma = options.find(',', start);
    if (comma == std::string::npos) comma = options.size();
    const std::string piece = options.substr(start, comma - start);
    if (piece == "noexec") {
      flags |= MS_NOEXEC;
    } else if (!piece.empty()) {
      if (!data.empty()) data += ',';
      data += piece;
    }
    start = comma + 1;
  }
  return {flags, data};
}

}  // namespace

bool with_own_mounts() {
  const char* v = std::getenv(kMarker);
  return v != nullptr && std::string(v) == "1";
}

std::pair<int, std::string> rerun_current_test_with_own_mounts(std::chrono::seconds limit) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  Sandbox box(false);
  const fs::path log = box.path("own-mounts.log");
  // The marker has to reach the child: without it the child would take itself for the outer
  // process and rerun the test again.
  Child child(
      spawn_group({"unshare", "-m", "--propagation", "private", self, filter}, {{kMarker, "1"}}, &log, &log));
  if (child.pid() < 0) return {1, "could not start unshare"};
  const auto rc = child.wait(limit);
  const std::string out = Sandbox::read(log);
  if (!rc) {
    child.kill_group();
    return {-1, "timed out after " + std::to_string(limit.count()) + " s:\n" + out};
  }
  return {*rc, out};
}

TmpfsMount::TmpfsMount(fs::path at, const std::string& options) : at_(std::move(at)) {
  if (!with_own_mounts()) return;
  // The error is not looked at, since a directory that could not be made shows as a failed mount
  // and ok() stays false.
  std::error_code ec;
  fs::create_directories(at_, ec);
  const auto [flags, data] = flags_and_data(options);
  ok_ = ::mount("tmpfs", at_.c_str(), "tmpfs", flags, data.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree even while files in it are open, where a plain
  // unmount would fail as busy.
  if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount(const std::string& options) {
  const auto [flags, data] = flags_and_data(options);
  // A remount sets the flags afresh, so "noexec" must be given again to keep it.
  return ok_ && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | flags, data.c_str()) == 0;
}

}  // namespace hostdesk::test
