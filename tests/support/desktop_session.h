#pragma once
// A private desktop for process-level shell tests: an Xvfb display and a
// D-Bus session bus (xvfb-run + dbus-run-session) with scratch HOME and XDG
// folders, an opener that records instead of starting a browser, and helpers
// to start programs in it and ask it questions (xwininfo, gdbus).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.h"

namespace hostdesk::test {

// A child process in a process group of its own; killed with its group when
// the object goes away unless it was waited for.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal for a signal), or none after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_group();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts `argv` (found on PATH) in a process group of its own, with this
// process's environment overridden by `env`. Standard output goes to
// `stdout_file` (truncated) and standard error to `stderr_file` (appended, or
// joined to standard output when both name one file); a null path leaves the
// stream as it is. -1 when it cannot be started.
pid_t spawn_group(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::filesystem::path* stdout_file,
                  const std::filesystem::path* stderr_file = nullptr);

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // False when the display or the bus did not come up (the reason is in error()).
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const Sandbox& box() const { return box_; }

  // The environment of programs started in the session.
  std::map<std::string, std::string> env() const;
  // Starts a program in the session; its standard error goes to
  // programs_log(). When the session ends, a GLib critical fault in that log
  // fails the test, and a failed test shows the log.
  Child spawn(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& extra = {}) const;
  std::filesystem::path programs_log() const;
  // Runs a program to its end (bounded); returns its exit code and standard output.
  std::pair<int, std::string> run(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Calls `method` (with gdbus's text form of `args`) on the object at
  // `object_path` of the program's bus name, com.corvanith.hostdesk; gdbus's
  // exit code and the reply it printed.
  std::pair<int, std::string> call_program(const std::string& object_path, const std::string& method,
                                           const std::vector<std::string>& args) const;

  // Everything the opener was asked to open, one line each.
  std::vector<std::string> opened() const;
  // The descriptors the opener's last run got (a report of fd_report.h).
  std::filesystem::path opener_fds() const { return box_.path("opener.fds"); }

 private:
  void install_opener() const;

  Sandbox box_{false};
  Child keeper_;
  std::string display_;
  std::string xauthority_;
  std::string bus_;
  bool ok_ = false;
  std::string error_;
};

// The lines of a program's output where GLib reported a critical fault
// ("...-CRITICAL **: ...").
std::vector<std::string> glib_criticals(const std::filesystem::path& log);

// Reads a whole file as lines.
std::vector<std::string> read_lines(const std::filesystem::path& p);

}  // namespace hostdesk::test
