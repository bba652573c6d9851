#pragma once
// The desktop shell's start: building the shell with its handlers, the set-up
// step that runs once the event loop is ready (tray, desktop commands, window),
// and the small pieces that govern the main window.
//
// The application object and what hangs off it (log sink, status watcher,
// start-up task, browser panel, update loop) come in through one seam: an
// AppBuilder, called inside set-up with the shell, the command dispatcher and
// the tray's actions. It registers command bodies, fills the tray actions that
// need the application and hands back what the rest of set-up needs.

#include <functional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "lib/run.h"
#include "logging/app_log.h"
#include "platform/result.h"
#include "platform/shell/shell.h"
#include "tray/actions.h"

namespace hostdesk::lib {

struct SetupContext {
  platform::shell::Shell& shell;
  commands::Dispatcher& commands;
  tray::Actions& tray_actions;
  bool minimized;
};

struct AppParts {
  bool browser_enabled = false;  // the setting browser.enabled at start
  bool updates_managed = false;  // a package channel updates this copy
  // Starts the long-running tasks, none awaited; called after the tray exists.
  std::function<void()> start_tasks;
  // Called with every in-app log entry after it went to the window (the
  // browser panel's publish).
  std::function<void(const logging::LogEntry&)> publish_log;
};
using AppBuilder = std::function<Result<AppParts>(SetupContext& ctx)>;

// Runs when this process is the program's running copy, before anything else
// is made (the shell's claim handler); a failure ends the process with code 1.
using InstanceClaim = std::function<Result<void>()>;

// The program's claim: the folders (paths::app_dirs) and the lock that keeps
// a second copy with the same folders out (paths::claim_instance).
Result<void> claim_folders();

// Builds the shell with the factory the executable chose and runs it until the
// program ends; returns the exit code (101 when no shell can be built).
// Commands that run in their own task go to `run_task`, blocking tray work to
// `run_blocking` (a thread each when unset).
int run_shell(platform::shell::ShellConfig config, bool minimized, AppBuilder build_app,
              commands::Dispatcher::TaskRunner run_task = {},
              commands::Dispatcher::TaskRunner run_blocking = {}, InstanceClaim claim = {});

// The entry's hand-over (lib::run's ShellMain): the shell over the entry's
// runtime, with the program's arguments and "--minimized" flag, claiming the
// folders (claim_folders) before anything else.
int start_shell(EntryContext& entry, AppBuilder build_app = {});

// The shell's handlers around one dispatcher and one set of tray actions, as
// run_shell installs them. Exposed for tests that drive another shell. When
// the loop ends for a restart the folders' lock is given up before the shell
// starts the new copy.
platform::shell::Shell::Handlers make_handlers(commands::Dispatcher& dispatcher, tray::Actions& actions,
                                               bool minimized, AppBuilder build_app,
                                               InstanceClaim claim = {});

// The set-up step: desktop commands, the application seam, the log sink (each
// in-app log entry to the window as "log"), the tray and its start-with-system
// sync, the tasks, and the window unless minimized.
Result<void> setup(SetupContext& ctx, const AppBuilder& build_app);

// Closing a window hides it; the program goes on in the tray.
void on_window_event(platform::shell::Shell& shell, platform::shell::WindowEvent& event);
// A second launch brings the window up; its arguments are ignored.
void on_second_instance(platform::shell::Shell& shell);
// Unminimise, show, focus; each step independent.
void show_main_window(platform::shell::Shell& shell);

// Ends the log sink's forwarding to this shell (the shell is going away).
void detach_log_sink(platform::shell::Shell& shell);

// Starts `fn` on a thread of its own (the stand-in for the runtime's pools
// until the runtime is handed to the shell).
void run_detached(std::function<void()> fn);

}  // namespace hostdesk::lib
