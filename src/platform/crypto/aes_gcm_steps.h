#pragma once
// The part of an AES-256-GCM seal or open that follows setting the key and
// nonce: the one-shot functions (aes_gcm.cpp) and the fixed-key object
// (aes_gcm_key.cpp) set their context up differently, then run the same
// steps. Internal to platform/crypto.

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace hostdesk::platform::crypto::detail {

// Feeds `aad` and `plaintext` to a context keyed for encryption with its
// nonce set, and writes the cipher text and then the tag into `out`
// (plaintext.size() + 16 bytes, checked by the caller).
bool gcm_seal_steps(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out);

// Feeds `aad` and the cipher text of `sealed` to a context keyed for
// decryption with its nonce set, checks the tag at its end and writes the
// plaintext into `out` (sealed.size() - 16 bytes, checked by the caller).
bool gcm_open_steps(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView sealed, std::span<std::uint8_t> out);

}  // namespace hostdesk::platform::crypto::detail
