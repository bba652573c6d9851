/*
 * Brings up a display and a session bus under one long-lived keeper process, then starts programs
 * with an environment that points at them. The keeper's shell reports both addresses through files
 * in the sandbox, and the constructor polls for these before it sets ok_. Programs run as Child
 * objects, each leading its own process group, so that ending one also reaches its helpers. Their
 * standard error gathers in one log, which the destructor searches before it stops the keeper.
 */
#include "support/desktop_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "support/fd_report.h"
#include "support/wait_for.h"

extern char** environ;

namespace hostdesk::test {

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

pid_t spawn_group(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const fs::path* stdout_file, const fs::path* stderr_file) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // An inherited variable that `env` also names is left out, so the child does not see the name
    // twice.
    if (!env.contains(kv.substr(0, kv.find('=')))) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The pointers reach into env_strings, which must not grow after this point: a reallocation
  // would leave them dangling. The same holds for args and argp.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_file != nullptr) {
    posix_spawn_file_actions_addopen(&fa, 1, stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (stderr_file != nullptr && stdout_file != nullptr && *stderr_file == *stdout_file) {
    // Duplicating descriptor 1 makes both streams share one file offset; opening the file twice
    // would let them overwrite each other. Actions run in the order added, so 1 is already the
    // file here.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (stderr_file != nullptr) {
    // Append mode lets several programs write to one log, each write landing at the end.
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id, which is what lets kill_group signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The group held so far is ended before its pid is overwritten, since nothing else would
    // remember it.
    kill_group();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { kill_group(); }

// Also reaps the child: the first call after its end stores the status, and later calls answer
// from that without waitpid. A child killed by signal 9 is stored as 137.
bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  // A waitpid error counts as not running, with no status stored.
  return r == 0;
}

// A timeout leaves the child running and returns nothing; the caller decides whether to end it.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  wait_for([this] { return !running(); }, timeout, std::chrono::milliseconds(20));
  return status_;
}

void Child::kill_group() {
  if (pid_ <= 0) return;
  // The whole group: the program and whatever it started (web processes, helpers).
  ::kill(-pid_, SIGTERM);
  // A child already reaped needs no waiting, but its group is still signalled, as helpers can
  // outlive it. Otherwise it gets five seconds to end on SIGTERM before SIGKILL.
  if (!status_ &&
      !wait_for([this] { return !running(); }, std::chrono::seconds(5), std::chrono::milliseconds(20))) {
    ::kill(-pid_, SIGKILL);
    wait_for([this] { return !running(); }, std::chrono::seconds(5), std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  // Turns a second call, such as the destructor's, into a no-op.
  pid_ = -1;
}

DesktopSession::DesktopSession() {
  for (const char* d : {"home/.config", "home/.local/share/applications", "home/.cache", "run", "out"}) {
    fs::create_directories(box_.path(d));
  }
  // The XDG rules want the runtime folder open to its owner alone.
  fs::permissions(box_.path("run"), fs::perms::owner_all, fs::perm_options::replace);
  install_opener();
  // The keeper writes both files under a .tmp name and renames them, so a file that exists is
  // complete.
  const auto display_file = box_.path("display");
  const auto bus_file = box_.path("bus");
  // xvfb-run's display needs the cookie file it made, named in XAUTHORITY.
  // The display counts as up once a client can open it with that cookie
  // (xvfb-run can hand over a number whose server is not, or not ours);
  // else the keeper ends and the next attempt takes another number.
  const std::string keep = "n=0; until xdpyinfo >/dev/null 2>&1; do n=$((n+1)); [ $n -ge 100 ] && exit 1; "
                           "sleep 0.1; done; "
                           "echo \"$DISPLAY $XAUTHORITY\" > " + display_file.string() + ".tmp && mv " +
                           display_file.string() + ".tmp " + display_file.string() +
                           "; echo \"$DBUS_SESSION_BUS_ADDRESS\" > " + bus_file.string() + ".tmp && mv " +
                           bus_file.string() + ".tmp " + bus_file.string() + "; exec sleep 3600";
  // xvfb-run -a looks for a free display from the number given; parallel
  // tests start from different numbers and retry when two still collide.
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    // Spreads the starting numbers over 100 to 899: pid 1000 starts at 700 on the first attempt
    // and at 831 on the second.
    const int first = 100 + static_cast<int>((getpid() * 7 + attempt * 131) % 800);
    // Assigning to keeper_ also ends the group of a failed earlier attempt. env() has no display
    // or bus entries yet, so xvfb-run and dbus-run-session supply theirs.
    keeper_ = Child(spawn_group({"xvfb-run", "-a", "-n", std::to_string(first), "-s", "-screen 0 1280x800x24",
                                 "dbus-run-session", "--", "sh", "-c", keep},
                                env(), nullptr));
    if (keeper_.pid() <= 0) {
      error_ = "could not start xvfb-run";
      return;
    }
    // The wait also ends when the keeper dies, so the files are checked again to tell success from
    // an early exit.
    up = wait_for([&] { return (fs::exists(display_file) && fs::exists(bus_file)) || !keeper_.running(); },
                  std::chrono::seconds(30)) &&
         fs::exists(display_file) && fs::exists(bus_file);
  }
  if (!up) {
    error_ = "the display and the session bus did not come up";
    return;
  }
  // The line is "DISPLAY XAUTHORITY": ":700 /tmp/x" splits at the blank. With no cookie file, trim
  // removes the trailing blank and the whole line is the display.
  const auto display_line = trim(read_file(display_file));
  display_ = display_line.substr(0, display_line.find(' '));
  if (auto sp = display_line.find(' '); sp != std::string::npos) xauthority_ = display_line.substr(sp + 1);
  bus_ = trim(read_file(bus_file));
  ok_ = !display_.empty() && !bus_.empty();
  if (!ok_) error_ = "no display or bus address";
}

DesktopSession::~DesktopSession() {
  // Every program started here has ended by now (its Child went first).
  const auto criticals = glib_criticals(programs_log());
  // The message is evaluated when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(criticals.empty()) << "GLib reported a critical fault:\n" << criticals.front();
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- output of the programs ----\n" << read_file(programs_log()) << "----\n";
  }
  keeper_.kill_group();
}

fs::path DesktopSession::programs_log() const { return box_.path("programs.log"); }

std::map<std::string, std::string> DesktopSession::env() const {
  std::map<std::string, std::string> e{
      {"HOME", box_.path("home").string()},
      {"XDG_CONFIG_HOME", box_.path("home/.config").string()},
      {"XDG_DATA_HOME", box_.path("home/.local/share").string()},
      {"XDG_CACHE_HOME", box_.path("home/.cache").string()},
      {"XDG_RUNTIME_DIR", box_.path("run").string()},
      {"CORVANITHHOSTDESK_HOME", box_.path("app").string()},
      {"HARNESS_OUT", box_.path("out").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
  };
  // Empty values are left out, because an empty entry would override the inherited variable.
  if (!display_.empty()) e["DISPLAY"] = display_;
  if (!xauthority_.empty()) e["XAUTHORITY"] = xauthority_;
  if (!bus_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = bus_;
  return e;
}

Child DesktopSession::spawn(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& extra) const {
  auto e = env();
  // Entries in `extra` win over those of the session.
  for (const auto& [k, v] : extra) e[k] = v;
  const fs::path log = programs_log();
  return Child(spawn_group(argv, e, nullptr, &log));
}

std::pair<int, std::string> DesktopSession::run(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout) const {
  static int counter = 0;
  // The counter gives each run its own output file.
  const auto out = box_.path("cmd-" + std::to_string(++counter) + ".out");
  Child c(spawn_group(argv, env(), &out));
  auto code = c.wait(timeout);
  // A timeout yields -1 with the output written so far; the Child then ends the program's group on
  // return.
  return {code.value_or(-1), read_file(out)};
}

std::pair<int, std::string> DesktopSession::call_program(const std::string& object_path,
                                                         const std::string& method,
                                                         const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"gdbus",         "call",      "--session", "--dest", "com.corvanith.hostdesk",
                                "--object-path", object_path, "--method",  method};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

void DesktopSession::install_opener() const {
  // Records each link or folder it is asked to open, and the descriptors it
  // got; never a real browser.
  const auto script =
      box_.write("record-open", "#!/bin/sh\n" + fd_report_command(box_.path("opener.fds")) +
                                    "\nprintf '%s\\n' \"$1\" >> " + box_.path("opened.txt").string() + "\n");
  // The desktop entry starts the script directly, so it must be executable. The entry and
  // mimeapps.list are found through the XDG_DATA_HOME and XDG_CONFIG_HOME that env() sets.
  fs::permissions(script, fs::perms::owner_all);
  box_.write(
      "home/.local/share/applications/hostdesk-test-opener.desktop",
      "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script.string() +
          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\nNoDisplay=true\n");
  box_.write(
      "home/.config/mimeapps.list",
      "[Default Applications]\nx-scheme-handler/http=hostdesk-test-opener.desktop\n"
      "x-scheme-handler/https=hostdesk-test-opener.desktop\ninode/directory=hostdesk-test-opener.desktop\n");
}

std::vector<std::string> DesktopSession::opened() const { return read_lines(box_.path("opened.txt")); }

std::vector<std::string> glib_criticals(const fs::path& log) {
  std::vector<std::string> out;
  for (const auto& line : read_lines(log)) {
    if (line.find("CRITICAL **") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  // A last line without a newline still counts, and a missing file gives no lines.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace hostdesk::test
