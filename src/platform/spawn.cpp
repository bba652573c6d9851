/*
 * Starts child processes with a controlled set of descriptors, and closes or marks the descriptors
 * this process holds itself. The spawn path describes streams, session and group to posix_spawn;
 * the other functions work directly on the current process and leave 0, 1 and 2 alone.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "platform/fs.h"

extern char** environ;

namespace hostdesk::platform {

namespace {

constexpr int kFirstInherited = 3;

// The pointers refer into the strings of v, so v must outlive the result and stay unchanged. The
// closing null is the end mark exec expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The kernel's close_range, by number: glibc's wrapper may be missing.
void close_from_to(unsigned first, unsigned last) noexcept {
  // Callers may pass an empty range, such as 3 to 2 when descriptor 3 is the one to keep.
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Kernels before 5.9: one by one, up to the descriptor limit.
  struct rlimit lim {};
  unsigned top = last;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur - 1 < top)
    top = static_cast<unsigned>(lim.rlim_cur - 1);
  for (unsigned fd = first; fd <= top; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

Result<pid_t> spawn(const SpawnRequest& request) {
  std::vector<std::string> argv = request.argv;
  // posix_spawn does not search PATH, so a bare name is taken relative to the working directory.
  const std::string program =
      request.program.empty() ? (argv.empty() ? std::string() : argv.front()) : request.program.string();
  if (program.empty()) return fail(fs::os_error_text(ENOENT));
  if (argv.empty()) argv.push_back(program);
  std::vector<std::string> env = request.env.value_or(std::vector<std::string>());
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::pair<int, SpawnRequest::Stream> streams[] = {
      {0, request.in}, {1, request.out}, {2, request.err}};
  // Other stream settings add no action, and the child keeps the parent's descriptor.
  for (const auto& [fd, how] : streams) {
    if (how == SpawnRequest::Stream::null)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Applies in the child only; the parent's descriptors stay open.
  posix_spawn_file_actions_addclosefrom_np(&actions, kFirstInherited);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  // A new session already brings its own process group, so the group request matters only without
  // one.
  if (request.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child leads a group numbered by its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  // An absent environment inherits the parent's, while a present but empty one gives the child no
  // variables. The error number is the return value, not errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_argv.data(),
                               request.env ? c_env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fs::os_error_text(rc));
  return pid;
}

// With keep = 7 this closes 3 to 6 and then 8 upwards; with keep below 3 it closes everything from
// 3.
void close_inherited_descriptors(int keep) noexcept {
  if (keep < kFirstInherited) {
    close_from_to(kFirstInherited, UINT_MAX);
    return;
  }
  close_from_to(kFirstInherited, static_cast<unsigned>(keep) - 1);
  close_from_to(static_cast<unsigned>(keep) + 1, UINT_MAX);
}

// The descriptors stay usable here and close when this process executes another program.
void set_inherited_close_on_exec() noexcept {
  if (::syscall(SYS_close_range, kFirstInherited, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor up to the limit.
  struct rlimit lim {};
  // This bound serves when the limit cannot be read or is infinite.
  int top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    top = static_cast<int>(lim.rlim_cur);
  for (int fd = kFirstInherited; fd < top; ++fd) set_close_on_exec(fd);
}

void set_close_on_exec(int fd) noexcept {
  if (fd < 0) return;
  // A number that is not open yields -1 and is skipped, which lets the loop above probe every
  // number.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace hostdesk::platform
