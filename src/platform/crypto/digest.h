#pragma once
// Message digests and HMAC through OpenSSL EVP. Stateless functions are
// thread-safe; a Digest object belongs to one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/bytes.h"

namespace hostdesk::platform::crypto {

using Sha1 = std::array<std::uint8_t, 20>;
using Sha256 = std::array<std::uint8_t, 32>;
using Md5 = std::array<std::uint8_t, 16>;

Sha1 sha1(ByteView data);
Sha256 sha256(ByteView data);
Md5 md5(ByteView data);
inline Sha1 sha1(std::string_view data) { return sha1(as_bytes(data)); }
inline Sha256 sha256(std::string_view data) { return sha256(as_bytes(data)); }
inline Md5 md5(std::string_view data) { return md5(as_bytes(data)); }

Sha256 hmac_sha256(ByteView key, ByteView data);

enum class DigestKind { sha1, sha256, md5 };

// Incremental digest for data that arrives in pieces (downloads, files).
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void update(ByteView data);
  void update(std::string_view data) { update(as_bytes(data)); }
  // The digest of everything fed so far; the object then starts over.
  Bytes finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostdesk::platform::crypto
