#pragma once
// Where a server puts its next connection so that as few connection threads
// serve its connections as their load needs.
//
// Every thread that serves connections sleeps between their events and is
// woken for each; spread over many threads, a quiet load costs a wake-up
// and a context switch on each of them for what one thread would take in a
// single wake. So new connections go to the first thread until it is busy
// (see Shares; its load is averaged over the last seconds), then to the next
// one that is not, and back to an earlier one once it is idle again. When
// every thread is busy the least busy one takes them. Connections stay where
// they were placed.
//
// Not thread-safe: one accept loop owns it.

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "platform/runtime/connection_executors.h"

namespace hostdesk::platform {

class ConnectionFill {
 public:
  // Shares of a core above which a thread counts as busy, and below which
  // as idle again.
  struct Shares {
    double busy = 0.75;
    double idle = 0.5;
  };
  // How often the threads' CPU clocks are read (at most once per placement).
  static constexpr std::chrono::milliseconds kSampleEvery{100};
  // The time over which a thread's load is averaged.
  static constexpr std::chrono::milliseconds kAveragedOver{2000};

  explicit ConnectionFill(std::vector<ConnectionThread> threads);
  ConnectionFill(std::vector<ConnectionThread> threads, Shares shares);

  // The executor for the next connection; `threads` must not have been empty.
  const boost::asio::any_io_executor& next(MonoTime now);

  // Each thread's averaged share of a core as last sampled.
  std::vector<double> loads() const;

  // The choice alone: the thread that takes the next connection given each
  // thread's load and the one that took the last.
  static std::size_t choose(std::span<const double> loads, std::size_t current, Shares shares);
  static std::size_t choose(std::span<const double> loads, std::size_t current);

 private:
  struct Thread {
    ConnectionThread thread;
    double cpu_secs = 0;  // at the last sample
    double load = 0;      // averaged share of a core
  };
  void sample(MonoTime now);

  std::vector<Thread> threads_;
  Shares shares_;
  std::size_t current_ = 0;
  MonoTime sampled_at_{};
  bool sampled_ = false;
};

}  // namespace hostdesk::platform
