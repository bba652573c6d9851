/*
 * Turns raw digests into hex text and random bytes into a string, and compares two strings without
 * stopping at the first differing byte.
 */
#include "syncplay/room/room_crypto.h"

#include <openssl/crypto.h>

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"

namespace hostdesk::syncplay {

namespace crypto = platform::crypto;

std::string md5_hex(std::string_view data) { return platform::hex_encode(crypto::md5(data)); }
std::string sha1_hex(std::string_view data) { return platform::hex_encode(crypto::sha1(data)); }
std::string sha256_hex(std::string_view data) { return platform::hex_encode(crypto::sha256(data)); }

std::string strong_random_bytes(std::size_t n) {
  const auto bytes = crypto::random_bytes(n);
  return std::string(bytes.begin(), bytes.end());
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without reaching the comparison, so a null data pointer is not
  // passed to it.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hostdesk::syncplay
