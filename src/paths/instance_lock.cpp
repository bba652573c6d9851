/*
 * Keeps one process-wide descriptor whose flock marks the config folder as in use; a mutex guards
 * it, and -1 means no lock is held. A claim fails only when the lock is held elsewhere; other
 * errors are logged and still return success, so instance_claimed tells whether the lock was
 * really taken.
 */
#include "paths/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "config/atomic_write.h"
#include "logging/log.h"
#include "platform/fs.h"

namespace hostdesk::paths {

namespace {

constexpr std::string_view kTarget = "paths";

std::mutex g_mutex;
int g_fd = -1;  // the locked file while held

void warn(std::string_view what, const std::filesystem::path& path, int err) {
  log::warn(kTarget, "running without the lock that keeps a second copy out",
            {{"step", std::string(what)},
             {"path", platform::fs::display_path(path)},
             {"error", platform::fs::os_error_text(err)}});
}

}  // namespace

Result<void> claim_instance(const std::filesystem::path& config_dir) {
  std::lock_guard lock(g_mutex);
  if (g_fd >= 0) return {};
  if (const int err = config::create_folders(config_dir); err != 0) {
    warn("create", config_dir, err);
    return {};
  }
  const auto file = config_dir / kInstanceLockName;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_CLOEXEC
  // closes the descriptor on exec, so a started program cannot keep the lock alive.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, config::kOwnerOnlyFileMode);
  if (fd < 0) {
    warn("open", file, errno);
    return {};
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(std::string(kAlreadyRunning));
    warn("lock", file, err);
    return {};
  }
  g_fd = fd;
  return {};
}

void release_instance() {
  std::lock_guard lock(g_mutex);
  if (g_fd < 0) return;
  ::close(g_fd);  // closing the only descriptor ends the lock
  g_fd = -1;
}

bool instance_claimed() {
  std::lock_guard lock(g_mutex);
  return g_fd >= 0;
}

}  // namespace hostdesk::paths
