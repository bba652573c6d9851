#pragma once
// The host's Syncplay commands: answering device requests, removing and
// renaming approved devices, a new room salt, new managed rooms, and
// emptying the file relay's cache. All run at once: short locks and at most
// one write of the device list.

#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatch.h"

namespace hostdesk::orchestrator {
class App;
}

namespace hostdesk::commands {

inline constexpr std::string_view kEnterRoomName = "Enter a room name";
inline constexpr std::string_view kManagedRoomsOff = "Managed rooms are off";

// Registers syncplay_device_approve, syncplay_device_deny,
// syncplay_device_remove, syncplay_device_rename, syncplay_reset_room_salt,
// syncplay_create_managed_room and clear_relay_cache.
void add_syncplay_commands(Dispatcher& dispatcher, std::shared_ptr<orchestrator::App> app);

// A managed room's operator password: two letters A-Z, then two numbers
// 0-999, as "AB-012-345".
std::string new_operator_password();

}  // namespace hostdesk::commands
