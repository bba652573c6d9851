/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL; sealed data is the ciphertext followed
 * by the tag. The allocating functions check sizes to give specific messages, then call the
 * variants that write into a caller's buffer. Those check the sizes again, set key and nonce on
 * the thread's context and run the step functions, where a failed step skips the rest.
 */
#include "platform/crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "platform/crypto/aes_gcm_steps.h"

namespace hostdesk::platform::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One context per thread, reset for each operation.
EVP_CIPHER_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // Null when the allocation failed; both users test for it.
  return ctx.get();
}

bool sizes_ok(ByteView key, ByteView nonce, std::size_t data) {
  // The EVP calls take int lengths, so this bound keeps the later casts in range.
  return key.size() == kAesGcmKeySize && nonce.size() == kAesGcmNonceSize && data < INT_MAX / 2;
}

// EVP_*Update accepts an empty buffer only as a non-null pointer on some builds.
const unsigned char* ptr(ByteView v) {
  static const unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

}  // namespace

namespace detail {

bool gcm_seal_steps(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out) {
  int len = 0;
  // A null output pointer marks the input as associated data: it is authenticated but not written
  // out. It has to go in before the plaintext.
  bool ok = aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  ok =
      ok && EVP_EncryptUpdate(ctx, out.data(), &len, ptr(plaintext), static_cast<int>(plaintext.size())) == 1;
  int tail = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  // The tag exists only once the final step has run. GCM does not pad, so the ciphertext is as
  // long as the plaintext and the tag starts right behind it: for 5 bytes of plaintext, at offset
  // 5.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                                 out.data() + plaintext.size()) == 1;
  return ok;
}

bool gcm_open_steps(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView sealed, std::span<std::uint8_t> out) {
  // Needs sealed to hold at least a whole tag, which aes256gcm_open_into checks; a shorter input
  // would make the subtraction wrap around.
  const ByteView cipher = sealed.first(sealed.size() - kAesGcmTagSize);
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  std::array<std::uint8_t, kAesGcmTagSize> tag;
  std::copy(sealed.end() - kAesGcmTagSize, sealed.end(), tag.begin());
  int len = 0;
  bool ok = aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  // Plaintext reaches out before the tag has been checked, so its contents must not be used when
  // the result is false.
  ok = ok && EVP_DecryptUpdate(ctx, out.data(), &len, ptr(cipher), static_cast<int>(cipher.size())) == 1;
  ok =
      ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag.data()) == 1;
  int tail = 0;
  // This call compares the tags and fails if the key, nonce, associated data, ciphertext or tag
  // does not match.
  ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  return ok;
}

}  // namespace detail

bool aes256gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                         std::span<std::uint8_t> out) {
  if (!sizes_ok(key, nonce, plaintext.size()) || aad.size() > INT_MAX ||
      out.size() != plaintext.size() + kAesGcmTagSize)
    return false;
  EVP_CIPHER_CTX* ctx = thread_ctx();
  // Initialising with cipher, key and nonce starts a fresh operation, even after one that stopped
  // halfway. GCM defaults to a 12-byte nonce, so no length is set.
  return ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         detail::gcm_seal_steps(ctx, aad, plaintext, out);
}

bool aes256gcm_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView sealed,
                         std::span<std::uint8_t> out) {
  if (sealed.size() < kAesGcmTagSize || !sizes_ok(key, nonce, sealed.size()) || aad.size() > INT_MAX ||
      out.size() != sealed.size() - kAesGcmTagSize)
    return false;
  EVP_CIPHER_CTX* ctx = thread_ctx();
  return ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         detail::gcm_open_steps(ctx, aad, sealed, out);
}

Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != kAesGcmKeySize) return fail("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != kAesGcmNonceSize) return fail("AES-GCM nonce must be 12 bytes");
  Bytes out(plaintext.size() + kAesGcmTagSize);
  if (!aes256gcm_seal_into(key, nonce, aad, plaintext, out)) return fail("AES-256-GCM seal failed");
  return out;
}

Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (key.size() != kAesGcmKeySize) return fail("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != kAesGcmNonceSize) return fail("AES-GCM nonce must be 12 bytes");
  // Input too short for a tag gets the same message as a failed tag check.
  if (sealed.size() < kAesGcmTagSize) return fail("authentication failed");
  Bytes out(sealed.size() - kAesGcmTagSize);
  if (!aes256gcm_open_into(key, nonce, aad, sealed, out)) return fail("authentication failed");
  return out;
}

}  // namespace hostdesk::platform::crypto
