/*
 * Answers the service interfaces from memory alone. The certificate service turns a reconcile call
 * into a status and reads host and fingerprint from its shared cell, port forwarding finishes at
 * once, and the relay keeps its switch and limits for later readings. Status and relay values are
 * guarded by a mutex in their object. The folder helpers ignore file system errors or return none.
 */
#include "orchestrator/off_services.h"

#include <sys/statvfs.h>

#include <system_error>

#include "relay/relay_api.h"
#include "tls/certificate.h"

namespace hostdesk::orchestrator {

// None covers both a service without a cell and a cell that holds no certificate.
std::optional<CertificateInfo> Certificates::current() const {
  auto c = cell();
  if (!c) return std::nullopt;
  auto cert = c->current();
  if (!cert) return std::nullopt;
  return CertificateInfo{cert->host(), cert->fingerprint()};
}

Result<void> Certificates::renew() { return fail("TLS is not enabled"); }

OffCertificates::OffCertificates() : cell_(std::make_shared<tls::CertificateCell>()) {}

TlsStatus OffCertificates::status() const {
  std::shared_lock lock(mutex_);
  return status_;
}

// The status is replaced whole, so a call with a plan, or without a message, clears an earlier
// "incomplete".
void OffCertificates::reconcile(const std::optional<TlsPlan>& plan,
                                const std::optional<std::string>& incomplete) {
  TlsStatus next;
  if (!plan && incomplete) {
    next.phase = "incomplete";
    next.error = incomplete;
  }
  std::unique_lock lock(mutex_);
  status_ = std::move(next);
}

platform::Task<void> OffPortForwarding::reconcile(WantedForwards, bool) { co_return; }

IdleRelay::IdleRelay(std::filesystem::path cache_dir, std::uint64_t configured, std::uint64_t effective,
                     bool on)
    : cache_dir_(std::move(cache_dir)),
      configured_(configured),
      effective_(effective),
      enabled_(on),
      syncplay_side_(std::make_shared<relay::NoopRelay>()) {}

RelayReading IdleRelay::read(platform::MonoTime) {
  std::lock_guard lock(mutex_);
  // Reports the configured limit; the effective one is read through effective_limit().
  return RelayReading{enabled_, 0, configured_, {}};
}

void IdleRelay::set_limits(std::uint64_t configured, std::uint64_t effective) {
  std::lock_guard lock(mutex_);
  configured_ = configured;
  effective_ = effective;
}

void IdleRelay::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}

std::shared_ptr<relay::Relay> IdleRelay::syncplay_side() { return syncplay_side_; }

std::uint64_t IdleRelay::effective_limit() const {
  std::lock_guard lock(mutex_);
  return effective_;
}

void restrict_dir_to_owner(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
}

void reset_cache_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  // Comes last because the mode can be set only once the folder exists again.
  restrict_dir_to_owner(dir);
}

std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // Both factors are widened before multiplying, so large disks do not overflow a narrower type:
  // 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace hostdesk::orchestrator
