#pragma once
// The cryptographically strong random source (OpenSSL's DRBG, seeded by the
// kernel) and version-4 identifiers. Thread-safe. A failing generator ends
// the process: nothing may fall back to weak randomness.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace hostdesk::platform::crypto {

void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
std::uint64_t random_u64();
// Uniform in [0, bound); bound 0 gives 0.
std::uint64_t random_below(std::uint64_t bound);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a;
  random_fill(a);
  return a;
}

// A random version-4 identifier, 36 characters, lower case with hyphens:
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();
// The same identifier as 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();

}  // namespace hostdesk::platform::crypto
