#pragma once
// Bounded waits on a condition: tests never sleep for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace hostdesk::test {

// Polls `pred` until it holds or `timeout` passes; returns the last result.
inline bool wait_for(const std::function<bool()>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace hostdesk::test
