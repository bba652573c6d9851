#pragma once
// The legacy voice WebSocket, GET "/corvanith/voice?t=<seat token>": a voice
// member whose client does not carry packets inside its Syncplay connection
// sends and receives "yv1" packets as binary messages here. The route checks
// the token and upgrades; the session reads packets into the relay; the
// writer alone writes the copies the relay queues for this socket (at most
// kMaxLegacyVoiceBacklog waiting, the oldest dropped first).

#include <memory>

#include "platform/http/router.h"

namespace hostdesk::syncplay {

struct VoiceSlot;

inline constexpr std::size_t kLegacyVoiceMaxMessage = 1200;

// The handler of GET "/corvanith/voice"; reads the relay from `slot` (the
// router's voice slot, filled and emptied by the voice step of an apply).
platform::http::Handler voice_socket_route(std::shared_ptr<VoiceSlot> slot);

}  // namespace hostdesk::syncplay
