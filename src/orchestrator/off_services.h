#pragma once
// The off state of the services whose subsystems are not built yet. Each
// behaves like its service switched off: nothing listens, nothing is issued
// or forwarded, and the status shows "off" with empty values.

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "orchestrator/services.h"

namespace hostdesk::orchestrator {

// No certificate is issued: the cell holds what someone installs in it.
// The plan's "incomplete" message still shows, so the user sees what the
// settings lack.
class OffCertificates final : public Certificates {
 public:
  OffCertificates();
  std::shared_ptr<tls::CertificateCell> cell() const override { return cell_; }
  TlsStatus status() const override;
  void reconcile(const std::optional<TlsPlan>& plan, const std::optional<std::string>& incomplete) override;

 private:
  std::shared_ptr<tls::CertificateCell> cell_;
  mutable std::shared_mutex mutex_;
  TlsStatus status_;
};

// No router is contacted: every pass publishes the empty status.
class OffPortForwarding final : public PortForwarding {
 public:
  platform::AsyncMutex& pass_lock() override { return lock_; }
  platform::Task<void> reconcile(WantedForwards wanted, bool recheck) override;
  void forget_gateway() override {}
  bool holds_forwards() const override { return false; }
  UpnpStatus status() const override { return {}; }

 private:
  platform::AsyncMutex lock_;
};

class OffJellyfinFront final : public JellyfinFront {
 public:
  void apply(bool, std::uint16_t, std::uint16_t) override {}
  bool running() const override { return false; }
  std::optional<std::string> error() const override { return std::nullopt; }
};

// A relay without transfers: its switch, limits and cache folder only.
class IdleRelay final : public FileRelay {
 public:
  explicit IdleRelay(std::filesystem::path cache_dir, std::uint64_t configured, std::uint64_t effective,
                     bool on);
  std::filesystem::path cache_dir() const override { return cache_dir_; }
  RelayReading read(platform::MonoTime now) override;
  void set_limits(std::uint64_t configured, std::uint64_t effective) override;
  void set_enabled(bool on) override;
  std::shared_ptr<relay::Relay> syncplay_side() override;
  std::uint64_t effective_limit() const;

 private:
  const std::filesystem::path cache_dir_;
  mutable std::mutex mutex_;
  std::uint64_t configured_;
  std::uint64_t effective_;
  bool enabled_;
  std::shared_ptr<relay::Relay> syncplay_side_;
};

// Removes the folder with its contents (errors ignored), creates it again
// with its parents and restricts it to the owner.
void reset_cache_dir(const std::filesystem::path& dir);
// Mode 0700, errors ignored.
void restrict_dir_to_owner(const std::filesystem::path& dir);
// Bytes available to the user on the folder's file system, or none.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& dir);

}  // namespace hostdesk::orchestrator
