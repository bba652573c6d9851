#pragma once
// The host's removal of an approved device: off the list, and every logged-in
// connection admitted with it is told "revoked" and dropped.

#include <functional>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::syncplay {
class RoomServer;
}

namespace hostdesk::syncplay::devices {

class DeviceStore;

// Removes the devices with the fingerprint and saves the list ("No such
// device" when there is none). Then, when a server runs, kicks every client
// admitted with that fingerprint with the status {"fingerprint":..,
// "state":"revoked"} and "The host removed this device", and calls
// `run_effects` with no lock held. A save failure is returned after the kicks
// (the device is gone from the list in memory either way).
// Takes the store's lock and the RoomServer's one after the other, never both.
Result<void> remove_device(DeviceStore& store, std::string_view fingerprint, RoomServer* server,
                           const std::function<void()>& run_effects);

}  // namespace hostdesk::syncplay::devices
