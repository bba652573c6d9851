#pragma once
// Stop signals (SIGINT, SIGTERM, SIGHUP) that arrive while the program is
// still starting, before the shell or the orchestrator watch them, are
// remembered here instead of ending the process at once; whoever installs
// the real handling asks afterwards whether one came.

namespace hostdesk::platform {

// Installs the remembering handler. Async-signal-safe; call before threads start.
void latch_stop_signals();
// True once a stop signal arrived while the latch was installed.
bool stop_signal_latched();

}  // namespace hostdesk::platform
