#pragma once
// The forwarding pass: brings the router's port forwards in line with the
// wanted set and publishes the outcome as UpnpStatus.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/upnp/discovery.h"
#include "net/upnp/types.h"
#include "orchestrator/status.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::net::upnp {

// Each router call of a pass is bounded by this.
inline constexpr std::chrono::seconds kRouterCallTimeout{5};

using ForwardKey = std::pair<Protocol, std::uint16_t>;
// Wanted forwards by key (protocol first, then port) to their labels.
using WantedForwards = std::map<ForwardKey, std::string>;

// The forwarding memory; touched by one pass at a time.
struct UpnpState {
  std::optional<UpnpGateway> gateway;
  std::map<ForwardKey, std::string> added;  // made by this process
};

// The published status behind a reader-writer lock.
class UpnpStatusCell {
 public:
  orchestrator::UpnpStatus get() const;
  void set(orchestrator::UpnpStatus status);

 private:
  mutable std::shared_mutex mu_;
  orchestrator::UpnpStatus status_;
};

struct PassOptions {
  std::chrono::milliseconds timeout{kRouterCallTimeout};
  DiscoveryOptions discovery;
};

platform::Task<void> reconcile(UpnpStatusCell& cell, UpnpState& state, const WantedForwards& wanted,
                               bool recheck, const PassOptions& options = {});

// With a client the caller made (benchmarks and tests count its requests).
platform::Task<void> reconcile_with(const platform::http::Client& client, UpnpStatusCell& cell,
                                    UpnpState& state, const WantedForwards& wanted, bool recheck,
                                    const PassOptions& options);

// Every wanted forward in error with `error`; the state is left as it is.
void set_unavailable(UpnpStatusCell& cell, const WantedForwards& wanted, const std::string& error);

// True for private, loopback, link-local and carrier-grade NAT IPv4 space.
bool is_double_nat(const boost::asio::ip::address& external);

}  // namespace hostdesk::net::upnp
