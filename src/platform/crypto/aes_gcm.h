#pragma once
// AES-256-GCM with associated data through OpenSSL EVP. The sealed form is
// the ciphertext followed by the 16-byte tag. Thread-safe (each thread keeps
// its own cipher context). Callers choose nonces; never reuse one per key.

#include <cstddef>
#include <span>

#include "platform/bytes.h"
#include "platform/result.h"

namespace hostdesk::platform::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// Fails only on a key or nonce of the wrong size.
Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Fails with "authentication failed" when the tag does not match (or the
// input is shorter than a tag), and on a key or nonce of the wrong size.
Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// The same into a caller's buffer (hot paths): `out` must hold
// plaintext.size() + kAesGcmTagSize, respectively sealed.size() - kAesGcmTagSize
// bytes. Return false on failure.
bool aes256gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                         std::span<std::uint8_t> out);
bool aes256gcm_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView sealed,
                         std::span<std::uint8_t> out);

}  // namespace hostdesk::platform::crypto
