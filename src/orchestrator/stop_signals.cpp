/*
 * Waits for SIGTERM, SIGINT or SIGHUP on the executor and hands each one to the callback. The
 * pending wait holds the shared state only weakly, so it cannot keep it alive once the owner is
 * gone.
 */
#include "orchestrator/stop_signals.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "logging/log.h"

namespace hostdesk::orchestrator {

struct StopSignals::State : std::enable_shared_from_this<State> {
  State(boost::asio::any_io_executor ex, std::function<void(int)> f)
      : set(ex, SIGTERM, SIGINT, SIGHUP), on_signal(std::move(f)) {}

  void arm() {
    set.async_wait([weak = weak_from_this()](const boost::system::error_code& ec, int sig) {
      auto self = weak.lock();
      if (ec || !self) return;
      log::info("orchestrator", "stop signal received, shutting down", {{"signal", sig}});
      self->on_signal(sig);
      // One async_wait delivers one signal; without arming again, a second signal would not reach
      // the callback.
      self->arm();
    });
  }

  boost::asio::signal_set set;
  std::function<void(int)> on_signal;
};

StopSignals::StopSignals(boost::asio::any_io_executor executor, std::function<void(int)> on_signal)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_signal))) {
  state_->arm();
}

StopSignals::~StopSignals() {
  boost::system::error_code ec;
  state_->set.cancel(ec);
}

}  // namespace hostdesk::orchestrator
