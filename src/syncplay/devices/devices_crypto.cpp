#include "syncplay/devices/devices_crypto.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/crypto/digest.h"
#include "platform/crypto/keys.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "syncplay/devices/devices_text.h"

namespace hostdesk::syncplay::devices {
namespace {

namespace crypto = platform::crypto;

// Every DER SubjectPublicKeyInfo of an uncompressed P-256 key on the named
// curve starts with exactly these bytes: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING (0 unused bits) } and the 0x04 point marker. DER
// has one encoding per value, so comparing the prefix and the length checks
// the point form (compressed points are refused) before the key is parsed.
constexpr std::array<unsigned char, 27> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
constexpr std::size_t kP256SpkiBytes = 91;

}  // namespace

std::string signed_message(std::string_view server_id, std::string_view nonce) {
  std::string out;
  out.reserve(kSignatureDomain.size() + server_id.size() + nonce.size() + 2);
  out.append(kSignatureDomain).append("\n").append(server_id).append("\n").append(nonce);
  return out;
}

std::string fingerprint(std::string_view spki_der) {
  const crypto::Sha256 digest = crypto::sha256(spki_der);
  const std::string hex = platform::hex_encode_upper(platform::ByteView(digest.data(), 8));
  return fmt::format("{}-{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4), hex.substr(12, 4));
}

Result<std::string> decode_base64_strict(std::string_view text) {
  auto bytes = platform::base64_decode(trim_white_space(text));
  if (!bytes) return fail(bytes.error());
  return std::string(platform::as_text(*bytes));
}

std::string encode_base64(std::string_view bytes) { return platform::base64_encode(bytes); }

Result<VerifiedDevice> verify_device_signature(std::string_view public_key, std::string_view signature,
                                               std::string_view server_id, std::string_view nonce) {
  auto der = decode_base64_strict(public_key);
  if (!der) return fail("bad key");
  auto sig = decode_base64_strict(signature);
  if (!sig || sig->empty()) return fail("bad signature");
  if (der->size() != kP256SpkiBytes || !std::equal(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(),
                                                   reinterpret_cast<const unsigned char*>(der->data()))) {
    return fail("bad key");
  }
  // Parsing checks the curve, the parameters and that the point is on the curve.
  auto key = crypto::PublicKey::from_p256_spki_der(platform::as_bytes(*der));
  if (!key) return fail("bad key");
  if (!key->verify_sha256(platform::as_bytes(signed_message(server_id, nonce)), platform::as_bytes(*sig))) {
    return fail("bad signature");
  }
  return VerifiedDevice{fingerprint(*der), std::move(*der)};
}

std::string new_nonce() {
  const auto bytes = crypto::random_array<32>();
  return platform::base64_encode(platform::ByteView(bytes.data(), bytes.size()));
}

}  // namespace hostdesk::syncplay::devices
