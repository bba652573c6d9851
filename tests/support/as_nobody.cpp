/*
 * Runs a function in a forked child and brings its text back through a pipe. run_as_nobody puts
 * the privilege drop in front of the body and leaves the rest to run_in_child.
 */
#include "support/as_nobody.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hostdesk::test {

namespace fs = std::filesystem;

std::optional<std::string> run_as_nobody(const std::function<std::string()>& body) {
  return run_in_child([&]() -> std::optional<std::string> {
    // Groups go before the user id, since a process that is no longer root may not change them. A
    // caller that is not root runs the body as it is.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGid) != 0 || ::setuid(kNobodyUid) != 0))
      return std::nullopt;
    return body();
  });
}

std::optional<std::string> run_in_child(const std::function<std::optional<std::string>()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::optional<std::string> result = body();
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!result) ::_exit(3);
    const std::string& text = *result;
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Reading to the end comes before waitpid, or a child with more text than the pipe holds would
  // block forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

void give_to_nobody(const fs::path& path) {
  (void)!::lchown(path.c_str(), kNobodyUid, kNobodyGid);
  std::error_code ec;
  // The link's own status is asked for, so a link to a folder is not walked.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (void)!::lchown(it->path().c_str(), kNobodyUid, kNobodyGid);
  }
}

}  // namespace hostdesk::test
