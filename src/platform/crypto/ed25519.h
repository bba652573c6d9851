#pragma once
// Ed25519 signature checks (OpenSSL EVP), for texts signed elsewhere with a
// key whose public half this program knows.

#include <cstddef>

#include "platform/bytes.h"

namespace hostdesk::platform::crypto {

inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True when `signature` is a valid Ed25519 signature of `message` by the key
// whose raw public bytes are `public_key`. Wrong sizes are false.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace hostdesk::platform::crypto
