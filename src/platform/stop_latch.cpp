/*
 * Turns early stop signals into a flag that later code can poll.
 */
#include "platform/stop_latch.h"

#include <csignal>
#include <initializer_list>

namespace hostdesk::platform {

namespace {
// A handler may portably write this type; nothing here resets it to 0.
volatile std::sig_atomic_t g_latched = 0;

extern "C" void remember_stop(int) { g_latched = 1; }
}  // namespace

void latch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = remember_stop;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool stop_signal_latched() { return g_latched != 0; }

}  // namespace hostdesk::platform
