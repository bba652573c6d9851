#pragma once
// "yv1" packets sealed by the test itself (not by the relay) for a seat.

#include <cstdint>
#include <string>
#include <string_view>

#include "syncplay/voice/voice_relay.h"

namespace hostdesk::test {

// A kind-1 (audio) packet from `seat` with sequence `seq` and this plaintext,
// under a fresh random nonce.
std::string audio_packet(const syncplay::SeatOpened& seat, std::uint32_t seq, std::string_view plain);

}  // namespace hostdesk::test
