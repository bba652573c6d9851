#include "platform/crypto/aes_gcm_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

#include "platform/crypto/aes_gcm.h"

namespace hostdesk::platform::crypto {

namespace {

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// The cipher, fetched once for the process rather than by every context set-up.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// EVP_*Update accepts an empty buffer only as a non-null pointer on some builds.
const unsigned char* ptr(ByteView v) {
  static const unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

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
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1;
  ok = ok &&
       (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  ok =
      ok && EVP_EncryptUpdate(ctx, out.data(), &len, ptr(plaintext), static_cast<int>(plaintext.size())) == 1;
  int tail = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                                 out.data() + plaintext.size()) == 1;
  return ok;
}

bool AesGcmKey::open_into(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out) {
  if (!valid() || sealed.size() < kAesGcmTagSize || !sizes_ok(nonce, aad, sealed.size()) ||
      out.size() != sealed.size() - kAesGcmTagSize)
    return false;
  const ByteView cipher = sealed.first(sealed.size() - kAesGcmTagSize);
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  std::array<std::uint8_t, kAesGcmTagSize> tag;
  std::copy(sealed.end() - kAesGcmTagSize, sealed.end(), tag.begin());
  EVP_CIPHER_CTX* ctx = as_ctx(dec_.get());
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1;
  ok = ok &&
       (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  ok = ok && EVP_DecryptUpdate(ctx, out.data(), &len, ptr(cipher), static_cast<int>(cipher.size())) == 1;
  ok =
      ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag.data()) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  return ok;
}

}  // namespace hostdesk::platform::crypto
