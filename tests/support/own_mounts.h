#pragma once
// Cases that mount file systems of their own (a small tmpfs that fills up,
// one mounted noexec): the test runs again in a child process with a mount
// namespace of its own (unshare -m, mounts private), so nothing it mounts
// is seen outside and every mount goes with the child.
//
//   TEST_F(Installer, Something) {
//     HOSTDESK_WITH_OWN_MOUNTS();              // re-runs this test in one
//     test::TmpfsMount small(dir, "size=8m");  // after the sandbox holding dir
//     ASSERT_TRUE(small.ok());
//     ...
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

namespace hostdesk::test {

// True inside the mount namespace the rerun made.
bool with_own_mounts();

// Runs the current test again in a mount namespace of its own, bounded; the
// exit code (-1 on time-out) and its output.
std::pair<int, std::string> rerun_current_test_with_own_mounts(
    std::chrono::seconds limit = std::chrono::seconds(300));

// A tmpfs with `options` ("size=8m", "noexec") at `at` (made when missing),
// only inside the rerun's namespace; unmounted with the object.
class TmpfsMount {
 public:
  TmpfsMount(std::filesystem::path at, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return ok_; }
  // New options for the mounted file system ("size=64m").
  bool remount(const std::string& options);

 private:
  std::filesystem::path at_;
  bool ok_ = false;
};

}  // namespace hostdesk::test

// Inside the namespace: carries on. Outside: runs this test inside one and
// passes or fails with its outcome.
#define HOSTDESK_WITH_OWN_MOUNTS()                                                                   \
  do {                                                                                               \
    if (!::hostdesk::test::with_own_mounts()) {                                                      \
      const auto [mounts_rc_, mounts_out_] = ::hostdesk::test::rerun_current_test_with_own_mounts(); \
      ASSERT_EQ(mounts_rc_, 0) << mounts_out_;                                                       \
      return;                                                                                        \
    }                                                                                                \
  } while (false)
