/*
 * Seals and opens AES-256-GCM messages under one key that is expanded once. The constructor keys
 * one context per direction, and seal_into and open_into then load only the nonce before handing
 * the context to the shared detail steps. Each call changes its context, so calls in the same
 * direction on one object must not overlap.
 */
#include "platform/crypto/aes_gcm_key.h"

#include <openssl/evp.h>

#include <climits>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/aes_gcm_steps.h"

namespace hostdesk::platform::crypto {

namespace {

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// The cipher, fetched once for the process rather than by every context set-up.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// EVP takes lengths as int, so larger sizes are refused here before they could be narrowed.
bool sizes_ok(ByteView nonce, ByteView aad, std::size_t data) {
  return nonce.size() == kAesGcmNonceSize && aad.size() <= INT_MAX && data < INT_MAX / 2;
}

}  // namespace

void AesGcmKey::CtxFree::operator()(void* ctx) const {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));
}

AesGcmKey::AesGcmKey(ByteView key) {
  if (key.size() != kAesGcmKeySize || aes_256_gcm() == nullptr) return;
  std::unique_ptr<void, CtxFree> enc(EVP_CIPHER_CTX_new());
  std::unique_ptr<void, CtxFree> dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec) return;
  // Keyed now, without a nonce: each message supplies its own.
  if (EVP_EncryptInit_ex2(as_ctx(enc.get()), aes_256_gcm(), key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(as_ctx(dec.get()), aes_256_gcm(), key.data(), nullptr, nullptr) != 1)
    return;
  // Both members are set only once both contexts are keyed, so a failure at any earlier step
  // leaves valid() false.
  enc_ = std::move(enc);
  dec_ = std::move(dec);
}

AesGcmKey::~AesGcmKey() = default;
AesGcmKey::AesGcmKey(AesGcmKey&&) noexcept = default;
AesGcmKey& AesGcmKey::operator=(AesGcmKey&&) noexcept = default;

bool AesGcmKey::seal_into(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out) {
  if (!valid() || !sizes_ok(nonce, aad, plaintext.size()) || out.size() != plaintext.size() + kAesGcmTagSize)
    return false;
  EVP_CIPHER_CTX* ctx = as_ctx(enc_.get());
  // A null cipher and key keep what the constructor set; only the nonce is replaced, which starts
  // a new message.
  return EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
         detail::gcm_seal_steps(ctx, aad, plaintext, out);
}

bool AesGcmKey::open_into(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out) {
  // The minimum size is tested before the subtraction: with 15 bytes, 15 - 16 would wrap to a huge
  // size_t.
  if (!valid() || sealed.size() < kAesGcmTagSize || !sizes_ok(nonce, aad, sealed.size()) ||
      out.size() != sealed.size() - kAesGcmTagSize)
    return false;
  EVP_CIPHER_CTX* ctx = as_ctx(dec_.get());
  return EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
         detail::gcm_open_steps(ctx, aad, sealed, out);
}

}  // namespace hostdesk::platform::crypto
