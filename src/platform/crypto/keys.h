#pragma once
// Public and private keys through OpenSSL EVP: ECDSA P-256 with SHA-256 for
// device signatures and ACME, key PEM reading and writing. Key objects are
// immutable after construction and safe to share between threads; copies
// share the underlying key.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.h"
#include "platform/result.h"

namespace hostdesk::platform::crypto {

namespace detail {
struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;
}  // namespace detail

class PublicKey {
 public:
  // A P-256 key from a DER SubjectPublicKeyInfo: algorithm id-ecPublicKey
  // with the named curve prime256v1 as its parameters, and no bytes after
  // the record.
  static Result<PublicKey> from_p256_spki_der(ByteView der);

  Bytes spki_der() const;
  // ECDSA with SHA-256 over `message`; the signature DER-encoded (a SEQUENCE
  // of the INTEGERs r and s). Any malformed input is simply false.
  bool verify_sha256(ByteView message, ByteView der_signature) const;
  // The point's affine coordinates, 32 bytes each (a JWK's "x" and "y").
  std::pair<Bytes, Bytes> p256_coordinates() const;

  EVP_PKEY* native() const { return key_.get(); }
  explicit PublicKey(detail::PkeyPtr key) : key_(std::move(key)) {}

 private:
  detail::PkeyPtr key_;
};

class PrivateKey {
 public:
  static Result<PrivateKey> generate_p256();
  // The first private key in a PEM text (PKCS#8 "PRIVATE KEY", or the
  // traditional "EC PRIVATE KEY"/"RSA PRIVATE KEY"). Fails with
  // "no private key in PEM" when there is none.
  static Result<PrivateKey> from_pem(std::string_view pem);

  // An unencrypted PKCS#8 PrivateKeyInfo in DER, with no bytes after it.
  static Result<PrivateKey> from_pkcs8_der(ByteView der);

  // Unencrypted PKCS#8 PEM.
  std::string to_pem() const;
  // Unencrypted PKCS#8 DER.
  Bytes to_pkcs8_der() const;
  PublicKey public_key() const;
  bool is_p256() const;

  // ECDSA P-256 with SHA-256: DER form, and the fixed 64-byte r||s form that
  // JWS ES256 uses.
  Result<Bytes> sign_sha256(ByteView message) const;
  Result<Bytes> sign_sha256_raw(ByteView message) const;

  EVP_PKEY* native() const { return key_.get(); }
  explicit PrivateKey(detail::PkeyPtr key) : key_(std::move(key)) {}

 private:
  detail::PkeyPtr key_;
};

// OpenSSL's text for the most recent error of this thread (and clears the
// queue); `fallback` when there is none.
std::string openssl_error(std::string_view fallback);

}  // namespace hostdesk::platform::crypto
