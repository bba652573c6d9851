#pragma once
// The load tool's own event-loop lag: a timer on the clients' io_context due
// every few milliseconds records how late it fires. A tool whose lag is near
// a latency figure it prints cannot tell the server's delay from its own.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostdesk::bench {

class LoopLag {
 public:
  explicit LoopLag(boost::asio::io_context& io);
  ~LoopLag();
  LoopLag(const LoopLag&) = delete;
  LoopLag& operator=(const LoopLag&) = delete;

  // Forgets what was recorded so far (call at the start of the window).
  void reset();
  // "p50 X ms, p99 Y ms, max Z ms (N samples)" of what was recorded since.
  std::string summary();
  // The p99 in milliseconds.
  double p99_ms();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hostdesk::bench
