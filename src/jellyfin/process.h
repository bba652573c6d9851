#pragma once
// The Jellyfin server as a child process: its command line and environment,
// its console output turned into log events, and its end (a SIGTERM to its
// process group, a SIGKILL to the group after the grace period).
//
// Children are forked from one thread that lives as long as the program, so
// the parent-death signal (SIGTERM) they ask for is not sent early when the
// thread that started them ends. The child leads a process group of its own
// and every signal goes to the whole group, so Jellyfin's own children (its
// ffmpeg runs) go with it; a member left behind once Jellyfin has exited is
// killed. A handle that is dropped kills the group.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jellyfin/install_record.h"
#include "jellyfin/status.h"
#include "logging/log.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::jellyfin::process {

inline constexpr std::string_view kProcessTarget = "jellyfin::process";
inline constexpr std::string_view kServerTarget = "jellyfin::server";
// Output lines longer than this are cut (a pump never holds more).
inline constexpr std::size_t kMaxLine = 64 * 1024;
// Variables of this program that Jellyfin never sees (the DuckDNS token,
// the test seams).
inline constexpr std::string_view kOwnVariablePrefix = "CORVANITHHOSTDESK_";

// The log level of one console line: "[ERR]"/"[FTL]" error, "[WRN]" warn,
// "[DBG]"/"[VRB]" debug, otherwise info.
log::Level level_of(std::string_view line);

// The command line: exe, --datadir ... --webdir, and --ffmpeg when installed.
std::vector<std::string> arguments(const installer::Installed& rec, const JellyfinFolders& f);
// `env` (NAME=value entries) without any CORVANITHHOSTDESK_* variable, plus
// DOTNET_CLI_TELEMETRY_OPTOUT=1.
std::vector<std::string> environment(char** env);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string status_text(int wait_status);

// Cuts `data` into console lines: each line up to a line feed (a carriage
// return before it dropped) goes to `emit`; the unfinished rest stays in
// `data` (cut at kMaxLine).
void take_lines(std::string& data, const std::function<void(std::string_view)>& emit);
// Logs one console line under kServerTarget: invalid UTF-8 replaced,
// trailing white space removed, nothing for a blank line.
void log_line(std::string_view line);

class Process {
 public:
  // Starts the program with its two output pumps on `ex`; the system's text
  // on failure.
  static Result<std::shared_ptr<Process>> spawn(const installer::Installed& rec, const JellyfinFolders& f,
                                                boost::asio::any_io_executor ex);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool exited() const;
  // Completes when the child has exited, with its status text.
  platform::Task<std::string> exit_text();
  // SIGTERM to the group, then SIGKILL to the group when the child is still
  // there after `grace` on `clock`; returns once it has exited, with no
  // member of its group left.
  platform::Task<void> wait_or_kill(std::chrono::milliseconds grace, const platform::Clock& clock);

 private:
  struct State;
  Process(std::shared_ptr<State> s, pid_t pid) : state_(std::move(s)), pid_(pid) {}
  // SIGKILL to whatever is left of the group once the child was reaped.
  void kill_leftovers();
  std::shared_ptr<State> state_;
  pid_t pid_;
};

}  // namespace hostdesk::jellyfin::process

namespace hostdesk::jellyfin {

// The shutdown request waits this long at most.
inline constexpr std::chrono::milliseconds kShutdownRequestLimit{3'000};
// SIGTERM to SIGKILL within a stop.
inline constexpr std::chrono::milliseconds kStopGrace{15'000};

// Phase "stopping"; the shutdown request when an administrator context is
// stored (its answer is not used); then SIGTERM, and SIGKILL after 15 s.
platform::Task<void> stop(process::Process& proc, JellyfinHosting& hosting, const platform::Clock& clock);

}  // namespace hostdesk::jellyfin
