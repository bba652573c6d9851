#pragma once
// The certificate apply step: TLS off, settings incomplete, or a valid
// configuration for which a stored certificate is installed at once and the
// certificate task is (re)started. Also the cached-certificate loader and the
// renewal request of the user.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/runtime/channels.h"
#include "tls/certificate.h"
#include "tls/config.h"

namespace hostdesk::tls {

inline constexpr std::string_view kTarget = "tls";
inline constexpr std::string_view kAcmeTarget = "net::acme";
inline constexpr std::string_view kTlsNotEnabled = "TLS is not enabled";
inline constexpr std::string_view kTaskStopped = "certificate task stopped";
// Renewal requests waiting for the task; more collapse into these.
inline constexpr std::size_t kRenewQueueBound = 16;

using ChangeHook = std::function<void()>;

struct RenewRequest {};
using RenewQueue = platform::Queue<RenewRequest>;

// Stops the task it was made for; tells whether the task ended on its own.
class TaskControl;

struct RunningCertificateTask {
  TlsConfig config;
  std::shared_ptr<RenewQueue> renew;
  std::shared_ptr<TaskControl> control;
};

// The stored certificate of the job's host folder, or none (files missing
// or unreadable: silently; invalid: WARN "cached certificate invalid").
std::optional<ParsedCertificate> load_cached_certificate(const CertificateJob& job);

void reconcile(const std::shared_ptr<TlsState>& state, const std::optional<TlsConfig>& config,
               const std::optional<std::string>& reason, PublicAddressSource public_address,
               ChangeHook change_hook);

// Stops the running task, if any (the state's owner goes away).
void stop_certificate_task(TlsState& state);

// One renewal request to the running task.
Result<void> request_renewal(TlsState& state);

}  // namespace hostdesk::tls
