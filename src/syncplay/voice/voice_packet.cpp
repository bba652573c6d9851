/*
 * Reads and writes the big-endian integers of a yv1 packet, checks length, magic and token before
 * decryption and the plaintext after it, and refuses sequences seen before. Only ReplayWindow
 * keeps state; it has no lock, so callers must serialize accept().
 */
#include "syncplay/voice/voice_packet.h"

namespace hostdesk::syncplay {

std::uint64_t read_be64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void write_be64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

std::optional<std::uint64_t> parse_yv1_header(std::string_view packet) {
  if (packet.size() < kYv1MinPacketBytes || packet.size() > kYv1MaxPacketBytes) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  if (p[0] != 0x59 || p[1] != 0x56 || p[2] != 0x01) return std::nullopt;
  const std::uint64_t token = read_be64(p + 4);
  if (token == 0) return std::nullopt;
  return token;
}

bool yv1_plaintext_ok(std::uint8_t kind, std::string_view plaintext) {
  switch (kind) {
    case static_cast<std::uint8_t>(Yv1Kind::audio):
      return !plaintext.empty();
    case static_cast<std::uint8_t>(Yv1Kind::keepalive):
      return plaintext.size() == 1 && plaintext[0] == 0;
    case static_cast<std::uint8_t>(Yv1Kind::control):
      return plaintext.size() <= kYv1MaxControlPlaintext;
    default:
      return false;
  }
}

bool ReplayWindow::accept(std::uint32_t s) {
  if (!seen_) {
    seen_ = true;
    highest_ = s;
    bitmap_ = 1;
    return true;
  }
  // The signed difference lets the sequence wrap: with highest_ at 0xffffffff, s = 1 gives d = 2
  // and counts as newer.
  const auto d = static_cast<std::int32_t>(s - highest_);
  if (d == 0) return false;
  if (d > 0) {
    // Shifting by 64 or more is undefined, so such a jump starts the bitmap afresh.
    bitmap_ = d < 64 ? (bitmap_ << d) | 1 : 1;
    highest_ = s;
    return true;
  }
  const std::uint32_t back = highest_ - s;  // 1 .. 2^31
  if (back >= 64) return false;
  // With highest_ 10 and s 7, back is 3 and bit 3 is tested.
  const std::uint64_t bit = std::uint64_t{1} << back;
  if (bitmap_ & bit) return false;
  bitmap_ |= bit;
  return true;
}

}  // namespace hostdesk::syncplay
