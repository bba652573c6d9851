/*
 * Turns the labelled forwards into the keyed map a pass works on, runs the pass and notes whether
 * forwards made here remain.
 */
#include "net/upnp/port_forwarding.h"

namespace hostdesk::net::upnp {

WantedForwards ordered_forwards(const orchestrator::WantedForwards& labelled) {
  WantedForwards out;
  for (const auto& [label, f] : labelled) {
    const Protocol p = f.protocol == "UDP" ? Protocol::Udp : Protocol::Tcp;
    out.emplace(ForwardKey{p, f.port}, label);
  }
  return out;
}

UpnpPortForwarding::UpnpPortForwarding(PassOptions options) : options_(std::move(options)) {}

platform::Task<void> UpnpPortForwarding::reconcile(orchestrator::WantedForwards wanted, bool recheck) {
  const WantedForwards ordered = ordered_forwards(wanted);
  co_await upnp::reconcile(cell_, state_, ordered, recheck, options_);
  // An atomic copy of the answer, so holds_forwards() can be called without the pass lock that
  // guards state_.
  holds_.store(!state_.added.empty());
}

void UpnpPortForwarding::forget_gateway() { state_.gateway.reset(); }

}  // namespace hostdesk::net::upnp
