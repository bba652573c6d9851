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

UpdateState::UpdateState(PackageKind kind, std::optional<std::string> channel,
                         std::function<void()> change_hook)
    : change_hook_(std::move(change_hook)) {
  status_.unattended = unattended_for(kind);
  status_.supported = !channel.has_value();
  status_.managed_by = std::move(channel);
}

UpdateStatus UpdateState::status() const {
  std::shared_lock lock(mutex_);
  return status_;
}

}  // namespace hostdesk::updates
