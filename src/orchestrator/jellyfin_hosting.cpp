/*
 * Guards the state that App, the supervisor and the installer share: status edits go through
 * update, and the API context is copied in and out under its own mutex.
 */
#include "orchestrator/jellyfin_hosting.h"

#include <signal.h>

#include "logging/log.h"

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

void JellyfinHosting::kill_process_group() {
  const int group = process_group.load();
  // Signal 0 only probes whether the group exists. Zero must be excluded, because kill(0, ...)
  // would address this program's own group.
  if (group <= 0 || ::kill(-group, 0) != 0) return;
  log::warn("jellyfin", "Jellyfin did not stop in time; killing it", {{"group", group}});
  ::kill(-group, SIGKILL);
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
