#pragma once
// For the stand-in programs the tests start: SIGTERM and SIGINT blocked in
// every thread (make this before any thread starts), then awaited.
//
//   int main() {
//     test::BlockedStopSignals stop;
//     ... start the servers ...
//     stop.wait();
//   }

#include <pthread.h>

#include <csignal>

namespace hostdesk::test {

class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Until one of the two arrives.
  void wait() {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_{};
};

}  // namespace hostdesk::test
