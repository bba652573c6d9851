#include "orchestrator/jellyfin_hosting.h"

namespace hostdesk::orchestrator {

void JellyfinHosting::update(const std::function<void(JellyfinStatus&)>& change) {
  bool differs = false;
  status.modify([&](JellyfinStatus& s) {
    JellyfinStatus before = s;
    change(s);
    differs = !(before == s);
  });
  if (differs && change_hook) change_hook();
}

std::optional<jellyfin::api::JellyfinApi> JellyfinHosting::api() const {
  std::lock_guard lock(api_mutex_);
  return api_;
}

void JellyfinHosting::set_api(std::optional<jellyfin::api::JellyfinApi> api) {
  std::lock_guard lock(api_mutex_);
  api_ = std::move(api);
}

}  // namespace hostdesk::orchestrator
