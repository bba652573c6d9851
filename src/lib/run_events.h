#pragma once
// The program's stopping rules: the run-event handler that refuses every exit
// the shell starts on its own, and the one entry to the shutdown sequence.

#include <atomic>
#include <functional>

#include "platform/shell/shell.h"

namespace hostdesk::lib {

// Process-wide flags, false at start and never set back.
struct RunFlags {
  std::atomic<bool> shutdown_started{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> restart_after_shutdown{false};
};
RunFlags& run_flags();

// The shutdown sequence that request_shutdown starts once. It must not block
// the caller (start a task) and must end with finish_shutdown(). Until the
// application object installs its own, the sequence is finish_shutdown alone.
using ShutdownSequence = std::function<void(platform::shell::Shell&)>;
void set_shutdown_sequence(ShutdownSequence sequence);

// The run-event handler: an exit request without a code is always prevented;
// one with a code is prevented and turned into the shutdown sequence until
// `quitting` is set, and let through afterwards.
void on_run_event(platform::shell::Shell& shell, platform::shell::RunEvent& event,
                  RunFlags& flags = run_flags());

// Starts the shutdown sequence the first time; later calls do nothing. Any thread.
void request_shutdown(platform::shell::Shell& shell, RunFlags& flags = run_flags());

// The last step of a shutdown sequence: sets `quitting`, then asks the shell
// to exit with code 0, or to restart when `restart_after_shutdown` is set.
void finish_shutdown(platform::shell::Shell& shell, RunFlags& flags = run_flags());

}  // namespace hostdesk::lib
