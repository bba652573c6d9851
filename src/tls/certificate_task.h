#pragma once
// The certificate task: one per valid TLS configuration. It keeps the
// DuckDNS names pointed at this computer every 300 s, decides when a
// certificate is issued or renewed, installs what the issuer returns into
// the cell, keeps the status current and serves the user's renewal requests.

#include <chrono>
#include <memory>

#include "platform/runtime/runtime.h"
#include "tls/reconcile.h"

namespace hostdesk::tls {

inline constexpr std::chrono::seconds kKeeperPeriod{300};
inline constexpr std::int64_t kRetryDelay = 1800;
inline constexpr std::int64_t kWaitWithoutCertificate = 1800;
inline constexpr std::int64_t kShortestWait = 60;
inline constexpr std::int64_t kLongestWait = 21600;

// Ends when the renew queue is closed; cancellable at every wait.
platform::Task<void> certificate_task(TlsConfig config, std::shared_ptr<TlsState> state,
                                      std::shared_ptr<RenewQueue> renew, PublicAddressSource public_address,
                                      ChangeHook change_hook);

}  // namespace hostdesk::tls
