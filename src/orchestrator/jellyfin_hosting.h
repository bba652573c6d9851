#pragma once
// The Jellyfin hosting handle shared by App, the supervisor and the
// installer: the Jellyfin folder, the wanted configuration (the channel the
// supervisor reads; a send with an equal value does not move it, a retry
// moves it without a change), the published status (every publication wakes
// its receivers, so it is also the phase channel the shutdown waits on), the
// change hook, and the administrator API context the stop uses.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "jellyfin/api.h"
#include "orchestrator/services.h"
#include "orchestrator/status.h"
#include "platform/runtime/watch.h"

namespace hostdesk::orchestrator {

struct JellyfinHosting {
  std::filesystem::path folder;
  platform::Watch<std::optional<JellyfinRunConfig>> wanted{std::nullopt};
  platform::Watch<JellyfinStatus> status;
  ChangeHook change_hook;

  // The one way the status changes: `change` edits it under the cell's lock
  // (receivers are woken even when nothing changed); the change hook runs
  // after the lock, only when a field changed.
  void update(const std::function<void(JellyfinStatus&)>& change);

  // The process group of the running Jellyfin (0: none); the supervisor
  // keeps it while it holds the process.
  std::atomic<int> process_group{0};
  // SIGKILL to that group when it is still there (the program's last step,
  // so nothing of Jellyfin outlives it).
  void kill_process_group();

  std::optional<jellyfin::api::JellyfinApi> api() const;
  void set_api(std::optional<jellyfin::api::JellyfinApi> api);

 private:
  mutable std::mutex api_mutex_;
  std::optional<jellyfin::api::JellyfinApi> api_;
};

}  // namespace hostdesk::orchestrator
