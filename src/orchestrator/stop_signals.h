#pragma once
// SIGTERM, SIGINT and SIGHUP (a desktop logout, a terminal closing, kill)
// start the same shutdown request as the tray's Quit, so forwards are
// removed and Jellyfin is stopped before the process ends.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace hostdesk::orchestrator {

class StopSignals {
 public:
  // `on_signal` runs on the executor for every stop signal received (the
  // shutdown request itself ignores repeats).
  StopSignals(boost::asio::any_io_executor executor, std::function<void(int)> on_signal);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hostdesk::orchestrator
