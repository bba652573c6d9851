#pragma once
// AES-256-GCM under one fixed key, for hot paths that seal or open many
// small messages with the same key (the voice relay: one key per seat).
// The free functions of aes_gcm.h set the key up again for every message:
// the cipher lookup, the AES key schedule and the GHASH table cost several
// times more than sealing a 100-byte frame. Here that happens once, in the
// constructor, and each message only sets its nonce.
//
// Not thread-safe: one object is used by one thread at a time (the caller
// holds a lock around it or keeps it to one thread).

#include <cstddef>
#include <memory>
#include <span>

#include "platform/bytes.h"

namespace hostdesk::platform::crypto {

class AesGcmKey {
 public:
  // A key of any other size than 32 bytes, or a cipher that cannot be set
  // up, leaves the object invalid: every operation then fails.
  explicit AesGcmKey(ByteView key);
  ~AesGcmKey();
  AesGcmKey(AesGcmKey&&) noexcept;
  AesGcmKey& operator=(AesGcmKey&&) noexcept;
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;

  bool valid() const { return static_cast<bool>(enc_) && static_cast<bool>(dec_); }

  // As aes256gcm_seal_into / aes256gcm_open_into (aes_gcm.h) with this key:
  // `out` holds plaintext.size() + 16, respectively sealed.size() - 16 bytes.
  // False on failure (for open: also when authentication fails; `out` may
  // then hold unauthenticated bytes, which the caller must not use).
  bool seal_into(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out);
  bool open_into(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out);

 private:
  struct CtxFree {
    void operator()(void* ctx) const;
  };
  // EVP_CIPHER_CTX, one per direction so neither has to be rekeyed.
  std::unique_ptr<void, CtxFree> enc_;
  std::unique_ptr<void, CtxFree> dec_;
};

}  // namespace hostdesk::platform::crypto
