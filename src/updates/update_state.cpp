/*
 * Holds what the update operations share: the status fields under one lock, and the kept download,
 * failed version and shutdown request under another. Callbacks are called with neither lock held,
 * so they may use this object again.
 */
#include "updates/update_state.h"

#include <mutex>

namespace hostdesk::updates {

bool unattended_for(PackageKind kind) {
  switch (kind) {
    case PackageKind::deb:
    case PackageKind::rpm:
    case PackageKind::msi:
      return false;
    default:
      return true;
  }
}

UpdateState::UpdateState(PackageKind kind, std::optional<std::string> channel, std::function<void()> change_hook,
                         std::shared_ptr<const Updater> updater)
    : channel_(channel), change_hook_(std::move(change_hook)), updater_(std::move(updater)) {
  status_.unattended = unattended_for(kind);
  // `channel` is read here and copied to channel_ above before the next line moves it away.
  status_.supported = !channel.has_value();
  status_.managed_by = std::move(channel);
}

UpdateStatus UpdateState::status() const {
  std::shared_lock lock(mutex_);
  return status_;
}

void UpdateState::change(const std::function<void(UpdateStatus&)>& edit) {
  {
    std::unique_lock lock(mutex_);
    // The edit runs under the write lock and must not call status() or change(), which would lock
    // the same mutex again.
    edit(status_);
  }
  // Called after the unlock, so the hook can read status() and finds the edit in it.
  if (change_hook_) change_hook_();
}

std::shared_ptr<const PendingDownload> UpdateState::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void UpdateState::set_pending(std::shared_ptr<const PendingDownload> pending) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(pending);
}

std::optional<std::string> UpdateState::failed_version() const {
  std::lock_guard lock(pending_mutex_);
  return failed_version_;
}

void UpdateState::set_failed_version(std::string version) {
  std::lock_guard lock(pending_mutex_);
  failed_version_ = std::move(version);
}

void UpdateState::set_shutdown_request(std::function<void()> request) {
  std::lock_guard lock(pending_mutex_);
  shutdown_request_ = std::move(request);
}

void UpdateState::request_shutdown() const {
  std::function<void()> request;
  {
    std::lock_guard lock(pending_mutex_);
    // Copied out so the request runs unlocked and may call pending() or the setters.
    request = shutdown_request_;
  }
  if (request) request();
}

}  // namespace hostdesk::updates
