/*
 * Turns exit requests into one shutdown. A request with a code is held back and starts the
 * installed sequence; its last step sets quitting and asks the shell to exit again, and that
 * second request passes.
 */
#include "lib/run_events.h"

#include <mutex>

namespace hostdesk::lib {

namespace {
std::mutex g_sequence_mutex;
ShutdownSequence g_sequence;
}  // namespace

RunFlags& run_flags() {
  static RunFlags flags;
  return flags;
}

void set_shutdown_sequence(ShutdownSequence sequence) {
  std::lock_guard lock(g_sequence_mutex);
  g_sequence = std::move(sequence);
}

void on_run_event(platform::shell::Shell& shell, platform::shell::RunEvent& event, RunFlags& flags) {
  if (event.kind != platform::shell::RunEvent::Kind::exit_requested) return;
  if (!event.code) {
    event.prevent_exit();
    return;
  }
  if (!flags.quitting.load()) {
    event.prevent_exit();
    request_shutdown(shell, flags);
  }
}

void request_shutdown(platform::shell::Shell& shell, RunFlags& flags) {
  // The exchange lets exactly one of several concurrent callers go on.
  if (flags.shutdown_started.exchange(true)) return;
  ShutdownSequence sequence;
  {
    // Copied so that the sequence runs without the lock and may itself call set_shutdown_sequence.
    std::lock_guard lock(g_sequence_mutex);
    sequence = g_sequence;
  }
  if (sequence) {
    sequence(shell);
  } else {
    finish_shutdown(shell, flags);
  }
}

void finish_shutdown(platform::shell::Shell& shell, RunFlags& flags) {
  // Must precede request_exit: otherwise on_run_event would hold that exit back too, and the
  // shutdown would not start again.
  flags.quitting.exchange(true);
  shell.request_exit(flags.restart_after_shutdown.load() ? platform::shell::kRestartCode : 0);
}

}  // namespace hostdesk::lib
