#pragma once
// The port forwarding App runs: forwarding passes against the home router
// over UPnP, one at a time under the pass lock.

#include <atomic>
#include <memory>
#include <mutex>

#include "net/upnp/reconcile.h"
#include "orchestrator/services.h"

namespace hostdesk::net::upnp {

// The labelled forwards of the settings in the pass's order (protocol, then
// port); a second label for the same key is dropped.
WantedForwards ordered_forwards(const orchestrator::WantedForwards& labelled);

class UpnpPortForwarding final : public orchestrator::PortForwarding {
 public:
  explicit UpnpPortForwarding(PassOptions options = {});

  platform::AsyncMutex& pass_lock() override { return pass_lock_; }
  // Callers hold the pass lock.
  platform::Task<void> reconcile(orchestrator::WantedForwards wanted, bool recheck) override;
  void forget_gateway() override;
  bool holds_forwards() const override { return holds_.load(); }
  orchestrator::UpnpStatus status() const override { return cell_.get(); }

  // What the pass remembers (tests; read it with the pass lock held).
  const UpnpState& state() const { return state_; }

 private:
  PassOptions options_;
  platform::AsyncMutex pass_lock_;
  UpnpState state_;  // guarded by pass_lock_
  std::atomic<bool> holds_{false};
  UpnpStatusCell cell_;
};

}  // namespace hostdesk::net::upnp
