// The one way the program starts other programs: whatever the program holds
// open (here a listening socket and a file without close-on-exec, as Asio
// and libcurl leave theirs), a child keeps only its standard streams.

#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fd_report.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
using platform::SpawnRequest;

// Gives the child's exit code, or 128 plus the signal number if a signal ended it, so SIGKILL (9)
// gives 137. Empty means it was still running after ten seconds.
std::optional<int> wait_exit(pid_t pid) {
  int status = 0;
  const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  // The child is killed and then reaped, so a hung one leaves neither a process nor a zombie
  // behind.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Spawn, AChildKeepsOnlyItsStandardStreams) {
  Sandbox box(false);
  LeakedDescriptors leak;
  // Numbers 0 to 2 would pass for standard streams and hide a leak in the report.
  ASSERT_GE(leak.socket(), 3);
  ASSERT_GE(leak.file(), 3);
  struct Case {
    const char* name;
    SpawnRequest::Stream streams;
    bool session;
    bool group;
  };
  const Case cases[] = {
      {"inherited streams", SpawnRequest::Stream::inherit, false, false},
      {"null streams, own group", SpawnRequest::Stream::null, false, true},
      {"own session", SpawnRequest::Stream::inherit, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One report per case, so a file left by an earlier case cannot stand in for a missing one.
    const auto report = box.path(std::string(c.name) + ".fds");
    SpawnRequest r;
    r.argv = {"/bin/sh", "-c", fd_report_command(report)};
    r.in = c.streams;
    r.err = c.streams;
    r.new_session = c.session;
    r.new_group = c.group;
    auto pid = platform::spawn(r);
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(wait_exit(*pid), 0);
    auto fds = read_fd_report(report);
    ASSERT_TRUE(fds);
    EXPECT_EQ(reported_fds(report), kStandardStreamsOnly);
    // The case sets input and error but not output, so descriptors 0 and 2 are checked and 1 is
    // not.
    if (c.streams == SpawnRequest::Stream::null) {
      EXPECT_EQ((*fds)[0], "/dev/null");
      EXPECT_EQ((*fds)[2], "/dev/null");
    }
  }
}

TEST(Spawn, AForkedChildClosesAllButWhatItKeeps) {
  Sandbox box(false);
  LeakedDescriptors leak;
  int kept[2] = {-1, -1};
  ASSERT_EQ(::pipe(kept), 0);  // no close-on-exec: it is the one to survive the exec
  const auto report = box.path("forked.fds");
  // Built before the fork, so the child need not allocate memory between fork and exec.
  const std::string command = fd_report_command(report);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps the pipe's write end. The read end has to go, as the expected set holds just the
    // standard streams and kept[1].
    platform::close_inherited_descriptors(kept[1]);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(kept[0]);
  ::close(kept[1]);
  std::set<int> expected = kStandardStreamsOnly;
  expected.insert(kept[1]);
  EXPECT_EQ(reported_fds(report), expected);
}

TEST(Spawn, AProgramThatCannotStartGivesTheSystemsText) {
  SpawnRequest r;
  r.argv = {"/nonexistent/program"};
  // The failed start comes back to the parent as an error, not as a child that exits with a code.
  auto pid = platform::spawn(r);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "No such file or directory (os error 2)");
}

TEST(Spawn, CloseOnExecIsSetOnDescriptorsOpenedWithoutIt) {
  LeakedDescriptors leak;
  // Confirms that the socket starts without the flag; otherwise the check after the call would
  // prove nothing.
  EXPECT_FALSE(::fcntl(leak.socket(), F_GETFD) & FD_CLOEXEC);
  platform::set_close_on_exec(leak.socket());
  EXPECT_TRUE(::fcntl(leak.socket(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace hostdesk::test
