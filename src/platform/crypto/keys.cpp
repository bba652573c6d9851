/*
 * Reads, writes and generates EVP keys and makes or checks SHA-256 signatures with them. Each raw
 * key from OpenSSL goes through own into a shared pointer, which PublicKey and PrivateKey hold and
 * copy. Encoders that cannot produce output return an empty value, while the factories and signing
 * functions return a Result with OpenSSL's text where there is one. Many paths clear the thread's
 * OpenSSL error queue on the way out, so that a later openssl_error does not report an old
 * failure.
 */
#include "platform/crypto/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace hostdesk::platform::crypto {

// Defined here so that the header needs only OpenSSL's type declarations.
void detail::PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

detail::PkeyPtr own(EVP_PKEY* k) { return detail::PkeyPtr(k, detail::PkeyFree{}); }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// AlgorithmIdentifier { id-ecPublicKey, prime256v1 } as DER.
constexpr std::array<std::uint8_t, 21> kP256Algorithm = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
                                                         0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// The key type is tested first because only a key with a group has a name to ask for. OpenSSL
// reports P-256 as "prime256v1", even for a key generated under the name "P-256".
bool is_p256(EVP_PKEY* k) {
  if (!k || !EVP_PKEY_is_a(k, "EC")) return false;
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(k, name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == "prime256v1";
}

// Where the AlgorithmIdentifier starts inside an SPKI SEQUENCE, or 0.
std::size_t spki_body_offset(ByteView der) {
  // 0x30 is the SEQUENCE tag. A length below 0x80 fits in the second byte, so the body starts at
  // 2; 0x81 means one more length byte follows, so it starts at 3. The usual uncompressed P-256
  // key starts 0x30 0x59, giving 2. Longer length forms give 0, which the caller treats as a
  // refusal.
  if (der.size() < 2 || der[0] != 0x30) return 0;
  if (der[1] < 0x80) return 2;
  if (der[1] == 0x81) return 3;
  return 0;
}

}  // namespace

std::string openssl_error(std::string_view fallback) {
  // Takes the earliest queued code, usually nearest the cause, and drops the rest.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<PublicKey> PublicKey::from_p256_spki_der(ByteView der) {
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // Owned before any check, so every refusal below frees the key.
  auto key = own(raw);
  ERR_clear_error();
  if (!raw) return fail("not a SubjectPublicKeyInfo");
  // d2i_PUBKEY moves p past what it parsed, so p short of the end means extra bytes.
  if (p != der.data() + der.size()) return fail("bytes after the SubjectPublicKeyInfo");
  // The parameters must name the curve (not spell it out), so compare the
  // encoded AlgorithmIdentifier itself.
  const std::size_t at = spki_body_offset(der);
  // The size test must come before std::equal, which reads 21 bytes from the offset on.
  if (at == 0 || der.size() < at + kP256Algorithm.size() ||
      !std::equal(kP256Algorithm.begin(), kP256Algorithm.end(),
                  der.begin() + static_cast<std::ptrdiff_t>(at)) ||
      !is_p256(raw))
    return fail("not a P-256 public key");
  return PublicKey(std::move(key));
}

Bytes PublicKey::spki_der() const {
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer, which is freed after the copy.
  const int len = i2d_PUBKEY(key_.get(), &out);
  if (len <= 0) return {};
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

bool PublicKey::verify_sha256(ByteView message, ByteView der_signature) const {
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(),
                                   message.size()) == 1;
  // A rejected signature can leave entries in the error queue; they are dropped because false is
  // the whole answer.
  ERR_clear_error();
  return ok;
}

std::pair<Bytes, Bytes> PublicKey::p256_coordinates() const {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // Both halves start at full size, and a failed lookup replaces them with two empty values.
  std::pair<Bytes, Bytes> out{Bytes(32), Bytes(32)};
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
    // Pads on the left with zeros, so a coordinate of 31 significant bytes still fills 32, with a
    // zero first.
    BN_bn2binpad(x, out.first.data(), 32);
    BN_bn2binpad(y, out.second.data(), 32);
  } else {
    out = {};
  }
  BN_free(x);
  BN_free(y);
  ERR_clear_error();
  return out;
}

Result<PrivateKey> PrivateKey::generate_p256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return fail(openssl_error("P-256 key generation failed"));
  return PrivateKey(own(k));
}

Result<PrivateKey> PrivateKey::from_pem(std::string_view pem) {
  // OpenSSL's decoders report a missing block only as "unsupported".
  if (pem.find("PRIVATE KEY-----") == std::string_view::npos) return fail("no private key in PEM");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("out of memory");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return fail(openssl_error("invalid private key"));
  ERR_clear_error();
  return PrivateKey(own(k));
}

Result<PrivateKey> PrivateKey::from_pkcs8_der(ByteView der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return fail(openssl_error("invalid PKCS#8 key"));
  // Compared before info is freed, and EVP_PKCS82PKEY runs only when the input was used up.
  // Freeing info right after leaves no return path that leaks it.
  const bool whole = p == der.data() + der.size();
  EVP_PKEY* k = whole ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!whole) return fail("bytes after the PKCS#8 key");
  if (!k) return fail(openssl_error("invalid PKCS#8 key"));
  ERR_clear_error();
  return PrivateKey(own(k));
}

Bytes PrivateKey::to_pkcs8_der() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  if (!info) return {};
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  // The temporary encoding contains the private key, so it is wiped as well as freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

std::string PrivateKey::to_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key without encryption, so no passphrase is passed.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  // data points into the BIO's own memory; the returned string copies it before bio is destroyed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

PublicKey PrivateKey::public_key() const {
  // Re-read the public half alone so the PublicKey never carries the secret.
  unsigned char* der = nullptr;
  // Although key_ holds the private half, i2d_PUBKEY writes just the SubjectPublicKeyInfo.
  const int len = i2d_PUBKEY(key_.get(), &der);
  const unsigned char* p = der;
  EVP_PKEY* pub = len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr;
  OPENSSL_free(der);
  return PublicKey(own(pub));
}

// The qualifier selects the free function; a plain is_p256 would find this member instead.
bool PrivateKey::is_p256() const { return crypto::is_p256(key_.get()); }

Result<Bytes> PrivateKey::sign_sha256(ByteView message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest possible signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return fail(openssl_error("signing failed"));
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    return fail(openssl_error("signing failed"));
  // DER signatures vary in length: for P-256 the first call reports up to 72 bytes, while the real
  // one is often 70 or 71, so the unused tail is cut off.
  sig.resize(len);
  return sig;
}

Result<Bytes> PrivateKey::sign_sha256_raw(ByteView message) const {
  // sign_sha256 also works with other key types, such as RSA, whose signatures have no r and s to
  // split.
  if (!is_p256()) return fail("not a P-256 key");
  auto der = sign_sha256(message);
  if (!der) return der;
  const unsigned char* p = der->data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (!sig) return fail(openssl_error("signing failed"));
  Bytes raw(64);
  // DER integers drop leading zeros and may add one for the sign, so r can take 31 or 33 bytes
  // there. Padding puts r in bytes 0 to 31 and s in bytes 32 to 63.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

}  // namespace hostdesk::platform::crypto
