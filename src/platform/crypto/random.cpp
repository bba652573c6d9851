/*
 * Draws bytes from OpenSSL's generator and shapes them into integers, bounded numbers and
 * version-4 UUIDs. All of them get their bytes through random_fill, so its abort on failure covers
 * them too.
 */
#include "platform/crypto/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/encoding.h"

namespace hostdesk::platform::crypto {

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the strong random generator failed\n", stderr);
    std::abort();
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

// Values at or above the largest usable multiple of bound are redrawn. For bound 10, 2^64 - 1
// leaves remainder 5, so limit ends in 610 and the top six values are rejected; a plain modulo
// would favour small results.
std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling keeps the result uniform.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  while (true) {
    const std::uint64_t v = random_u64();
    if (v < limit) return v % bound;
  }
}

std::string uuid_v4_simple() {
  auto b = random_array<16>();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits, so 0xff becomes 0xbf and this digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hex_encode(b);
}

std::string uuid_v4() {
  const std::string h = uuid_v4_simple();
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' +
         h.substr(20);
}

}  // namespace hostdesk::platform::crypto
