#pragma once
// The certificate task: one per valid TLS configuration. It keeps the
// DuckDNS names pointed at this computer every 300 s, decides when a
// certificate is issued or renewed, installs what the issuer returns into
// the cell, keeps the status current and serves the user's renewal requests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/runtime.h"
#include "tls/reconcile.h"

namespace hostdesk::tls {

inline constexpr std::chrono::seconds kKeeperPeriod{300};
inline constexpr std::int64_t kRetryDelay = 1800;
inline constexpr std::int64_t kWaitWithoutCertificate = 1800;
inline constexpr std::int64_t kShortestWait = 60;
inline constexpr std::int64_t kLongestWait = 21600;

// The error shown once the served certificate has passed its notAfter:
// "The certificate expired on 2025-03-01 at 12:00 UTC", followed by "; the
// last renewal failed: {failure}" when one is known.
std::string expired_text(std::int64_t not_after, const std::optional<std::string>& last_failure);

// When the certificate in the cell has expired at `now`: phase "error" with
// expired_text (the certificate stays served). True when the status changed.
bool show_expiry(TlsState& state, const std::optional<std::string>& last_failure, std::int64_t now);

// Ends when the renew queue is closed; cancellable at every wait.
platform::Task<void> certificate_task(TlsConfig config, std::shared_ptr<TlsState> state,
                                      std::shared_ptr<RenewQueue> renew, PublicAddressSource public_address,
                                      ChangeHook change_hook);

}  // namespace hostdesk::tls
