/*
 * Checks a raw Ed25519 signature by wrapping the public key bytes in a temporary EVP key, and
 * answers false for setup failures as well as mismatches.
 */
#include "platform/crypto/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace hostdesk::platform::crypto {

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 hashes the message itself: no digest is named, one shot only.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify gives 0 for a mismatch and can give a negative value for other errors, so
  // only exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace hostdesk::platform::crypto
