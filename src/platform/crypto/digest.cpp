/*
 * Computes SHA-1, SHA-256, MD5 and HMAC-SHA-256, in one call or piece by piece. The one-call
 * functions return fixed-size arrays, while Digest carries an OpenSSL context from update to
 * update until finish. A failing OpenSSL call aborts the process, so callers have no error to
 * handle.
 */
#include "platform/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <stdexcept>

namespace hostdesk::platform::crypto {

namespace {

const EVP_MD* md_of(DigestKind kind) {
  switch (kind) {
    case DigestKind::sha1:
      return EVP_sha1();
    case DigestKind::md5:
      return EVP_md5();
    case DigestKind::sha256:
    // A value outside the enum also gets SHA-256.
    default:
      return EVP_sha256();
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure or a disabled algorithm;
  // neither leaves a usable process.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

}  // namespace

Sha1 sha1(ByteView data) { return one_shot<20>(EVP_sha1(), data); }
Sha256 sha256(ByteView data) { return one_shot<32>(EVP_sha256(), data); }
Md5 md5(ByteView data) { return one_shot<16>(EVP_md5(), data); }

Sha256 hmac_sha256(ByteView key, ByteView data) {
  Sha256 out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
            &len) ||
      len != out.size())
    std::abort();
  return out;
}

// The context is a raw pointer that Impl does not free, so Digest's destructor and move assignment
// must.
struct Digest::Impl {
  const EVP_MD* md;
  EVP_MD_CTX* ctx;
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>(Impl{md_of(kind), EVP_MD_CTX_new()})) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) std::abort();
}

Digest::~Digest() {
  if (impl_) EVP_MD_CTX_free(impl_->ctx);
}

Digest::Digest(Digest&&) noexcept = default;
// Not defaulted, because the old context has to be freed before impl_ is replaced. A moved-from
// object holds a null impl_, hence the test.
Digest& Digest::operator=(Digest&& other) noexcept {
  if (this != &other) {
    if (impl_) EVP_MD_CTX_free(impl_->ctx);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Digest::update(ByteView data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) std::abort();
}

Bytes Digest::finish() {
  // Sized from the digest kind, for example 32 bytes for SHA-256.
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(impl_->md)));
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1) std::abort();
  out.resize(len);
  // Finalizing ends the context's use, so it is initialized again for the next update.
  if (EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) std::abort();
  return out;
}

}  // namespace hostdesk::platform::crypto
