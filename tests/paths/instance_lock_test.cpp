// The lock that keeps a second copy with the same folders out: held for the
// process, refused to another holder, given up for a restart, and never a
// reason not to start when the folder cannot hold it.
#include "paths/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace hostdesk::paths {
namespace {

namespace fs = std::filesystem;

// Whether another open file could take the lock now (flock locks belong to
// an open file, so a second one conflicts even within this process).
bool lockable_by_another(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

class InstanceLock : public ::testing::Test {
 protected:
  void TearDown() override { release_instance(); }
  test::Sandbox box_{false};
};

TEST_F(InstanceLock, IsHeldUntilReleasedAndNotPassedToChildren) {
  const fs::path config = box_.path("home/config");
  ASSERT_TRUE(claim_instance(config));
  EXPECT_TRUE(instance_claimed());
  const fs::path file = config / kInstanceLockName;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(lockable_by_another(file));
  EXPECT_TRUE(claim_instance(config)) << "a second claim of the holder changes nothing";

  // Programs this one starts (Jellyfin, a restarted copy) do not inherit it.
  bool found_inheritable = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != file) continue;
    const int fd = std::stoi(e.path().filename().string());
    found_inheritable = found_inheritable || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
  }
  EXPECT_FALSE(found_inheritable);

  release_instance();
  EXPECT_FALSE(instance_claimed());
  EXPECT_TRUE(lockable_by_another(file));
  release_instance();
}

TEST_F(InstanceLock, AnotherHolderMeansAlreadyRunningAndNothingChanges) {
  const fs::path config = box_.path("config");
  fs::create_directories(config);
  const fs::path file = config / kInstanceLockName;
  const int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  struct stat before {};
  ::stat(file.c_str(), &before);

  auto r = claim_instance(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CorvanithHostdesk is already running with these folders");
  EXPECT_FALSE(instance_claimed());
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);

  // Once the other copy is gone, this one takes over.
  ::close(other);
  EXPECT_TRUE(claim_instance(config));
  EXPECT_TRUE(instance_claimed());
}

TEST_F(InstanceLock, AFolderThatCannotHoldItDoesNotStopTheProgram) {
  box_.write("plain", "a file where the folder should be");
  EXPECT_TRUE(claim_instance(box_.path("plain/config")));
  EXPECT_FALSE(instance_claimed());
}

}  // namespace
}  // namespace hostdesk::paths
