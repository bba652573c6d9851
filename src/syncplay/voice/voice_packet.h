#pragma once
// The "yv1" voice packet: a 40-byte header (also the AES-256-GCM additional
// data) followed by the sealed payload, all integers big-endian.
//
//   0  'Y' 'V' 0x01 kind      4  token (u64, never 0)    12 sender id (u64)
//   20 sequence (u32)         24 value for receivers     28 nonce (12 bytes)
//   40 ciphertext + 16-byte tag
//
// ReplayWindow remembers the highest accepted sequence and the 63 before it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hostdesk::syncplay {

inline constexpr std::size_t kYv1HeaderBytes = 40;
inline constexpr std::size_t kYv1TagBytes = 16;
inline constexpr std::size_t kYv1MinPacketBytes = kYv1HeaderBytes + kYv1TagBytes;  // 56
inline constexpr std::size_t kYv1MaxPacketBytes = 1200;
inline constexpr std::size_t kYv1NonceOffset = 28;
inline constexpr std::size_t kYv1NonceBytes = 12;
// Largest plaintext of a kind-3 control packet.
inline constexpr std::size_t kYv1MaxControlPlaintext = 32;

enum class Yv1Kind : std::uint8_t { audio = 1, keepalive = 2, control = 3 };

// The seat token of a packet whose length, magic, version and token are
// right; nothing otherwise. The kind byte is not looked at.
std::optional<std::uint64_t> parse_yv1_header(std::string_view packet);

std::uint64_t read_be64(const unsigned char* p);
std::uint32_t read_be32(const unsigned char* p);
void write_be64(unsigned char* p, std::uint64_t v);

// Whether a plaintext of this length follows the rule of its kind (the
// plaintext bytes are needed only for kind 2).
bool yv1_plaintext_ok(std::uint8_t kind, std::string_view plaintext);

class ReplayWindow {
 public:
  // True when the sequence is new; it is then recorded.
  bool accept(std::uint32_t sequence);

  bool seen() const { return seen_; }
  std::uint32_t highest() const { return highest_; }
  std::uint64_t bitmap() const { return bitmap_; }

 private:
  bool seen_ = false;
  std::uint32_t highest_ = 0;
  std::uint64_t bitmap_ = 0;  // bit i: sequence highest - i was accepted
};

}  // namespace hostdesk::syncplay
