/*
 * Builds a voice packet as a plain header followed by the AES-GCM output, with the seat's key as
 * the cipher key and the whole header as additional authenticated data.
 */
#include "support/voice_packets.h"

#include <span>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/random.h"
#include "syncplay/voice/voice_packet.h"

namespace hostdesk::test {

std::string audio_packet(const syncplay::SeatOpened& seat, std::uint32_t seq, std::string_view plain) {
  using namespace syncplay;
  std::string p(kYv1HeaderBytes, '\0');
  auto* h = reinterpret_cast<unsigned char*>(p.data());
  h[0] = 0x59, h[1] = 0x56, h[2] = 0x01, h[3] = 0x01;
  write_be64(h + 4, seat.token);
  for (int i = 0; i < 4; ++i) h[20 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
  // The nonce must be in place before sealing, since the cipher uses it and the authenticated
  // header includes it.
  platform::crypto::random_fill(std::span(h + kYv1NonceOffset, kYv1NonceBytes));
  auto sealed = platform::crypto::aes256gcm_seal(seat.key, platform::as_bytes(p).subspan(kYv1NonceOffset, 12),
                                                 platform::as_bytes(p), platform::as_bytes(plain));
  p.append(platform::as_text(*sealed));
  return p;
}

}  // namespace hostdesk::test
