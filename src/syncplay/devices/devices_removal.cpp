/*
 * Removes the device from the store first, so approvals() already denies the fingerprint when its
 * connections are looked up and kicked under the server's lock.
 */
#include "syncplay/devices/devices_removal.h"

#include <vector>

#include "syncplay/devices/devices_approval.h"
#include "syncplay/devices/devices_store.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay::devices {

Result<void> remove_device(DeviceStore& store, std::string_view fingerprint, RoomServer* server,
                           const std::function<void()>& run_effects) {
  Result<void> saved = store.remove(fingerprint);
  // Other errors are failed saves: the device has left the list in memory, so its connections must
  // still go.
  if (!saved && saved.error() == kNoSuchDevice) return saved;
  if (server != nullptr) {
    {
      auto lock = server->lock();
      // Ids are collected first so that kick does not run while the loop walks clients().
      std::vector<ConnId> admitted;
      for (const auto& [id, client] : server->clients()) {
        if (client.device && *client.device == fingerprint) admitted.push_back(id);
      }
      const nlohmann::json status{{"fingerprint", fingerprint}, {"state", "revoked"}};
      for (const ConnId id : admitted) server->kick(id, status, kHostRemoved);
    }
    if (run_effects) run_effects();
  }
  return saved;
}

}  // namespace hostdesk::syncplay::devices
