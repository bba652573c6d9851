/*
 * Checks that a device holds the private key of the public key it sends. new_nonce makes the
 * challenge, the device signs the text built by signed_message, and verify_device_signature
 * decodes key and signature, accepts only one key form and verifies. Its result carries the raw
 * key bytes with their fingerprint, the short text form of the key. The base64 and key checks are
 * strict so that one key has one accepted byte form and therefore one fingerprint.
 */
#include "syncplay/devices_crypto.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "syncplay/devices_text.h"

namespace hostdesk::syncplay::devices {
namespace {

// Every DER SubjectPublicKeyInfo of an uncompressed P-256 key on the named
// curve starts with exactly these bytes: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING (0 unused bits) } and the 0x04 point marker. DER
// has one encoding per value, so comparing the prefix and the length checks
// the algorithm, the curve parameters, the point form and that nothing
// follows.
constexpr std::array<unsigned char, 27> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// The 27 prefix bytes plus two coordinates of 32 bytes each.
constexpr std::size_t kP256SpkiBytes = 91;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::string signed_message(std::string_view server_id, std::string_view nonce) {
  std::string out;
  // The extra 2 are the line breaks between the three parts.
  out.reserve(kSignatureDomain.size() + server_id.size() + nonce.size() + 2);
  // Signer and verifier must build the same bytes. The server id ties a signature to one server
  // and the nonce to one challenge, so it does not verify under another id or nonce.
  out.append(kSignatureDomain).append("\n").append(server_id).append("\n").append(nonce);
  return out;
}

std::string fingerprint(std::string_view spki_der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(spki_der.data(), spki_der.size(), digest, &len, EVP_sha256(), nullptr);
  // Uses the first 8 of the 32 digest bytes as four groups of four upper-case digits, 19
  // characters with the dashes. Stored device entries are matched by this exact text, so a change
  // of format would orphan them.
  return fmt::format("{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}", digest[0], digest[1], digest[2],
                     digest[3], digest[4], digest[5], digest[6], digest[7]);
}

Result<std::string> decode_base64_strict(std::string_view text) {
  text = trim_white_space(text);
  // Empty text passes this test and decodes to an empty string, so callers that need data must
  // check for that themselves.
  if (text.size() % 4 != 0) return fail("bad base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is accepted only as the third or fourth character of the last group; elsewhere '='
      // falls through to base64_value and fails as -1.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail("bad base64");  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return fail("bad base64");
    }
    // Four 6-bit values form 24 bits. "QQ==" gives 16, 16, 0, 0, so n is 0x410000 and the one byte
    // kept is 0x41. "QR==" gives 0x411000, whose leftover bits are not zero, and is refused below.
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                            (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Canonical: the bits the padding stands in for must be zero.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return fail("bad base64");
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the other
    // bits.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // A final group of one byte ends in "==", one of two bytes in "=".
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

Result<VerifiedDevice> verify_device_signature(std::string_view public_key, std::string_view signature,
                                               std::string_view server_id, std::string_view nonce) {
  auto der = decode_base64_strict(public_key);
  if (!der) return fail("bad key");
  auto sig = decode_base64_strict(signature);
  // An empty signature decodes without error, so it is refused here by its own check.
  if (!sig || sig->empty()) return fail("bad signature");
  // The size is compared first, so the prefix comparison cannot read past a short key.
  if (der->size() != kP256SpkiBytes || !std::equal(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(),
                                                   reinterpret_cast<const unsigned char*>(der->data()))) {
    return fail("bad key");
  }
  // Decoding checks that the point lies on the curve.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // d2i_PUBKEY moves p past what it has read; p must end exactly at the end of the buffer, or
  // bytes were left over.
  if (!key || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    ERR_clear_error();
    return fail("bad key");
  }

  const std::string message = signed_message(server_id, nonce);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return fail("bad key");
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Only 1 means a match: 0 is a wrong signature and a negative value another failure, such as a
  // malformed one. Testing for non-zero would accept the latter.
  if (ok != 1) {
    ERR_clear_error();
    return fail("bad signature");
  }
  // Braces evaluate their items from left to right, so the fingerprint is computed before the key
  // bytes are moved away.
  return VerifiedDevice{fingerprint(*der), std::move(*der)};
}

std::string new_nonce() {
  std::array<unsigned char, 32> bytes{};
  // Stops the program when no random bytes can be had, since going on would hand out a predictable
  // nonce.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  // 32 bytes become 44 characters of base64, the last one a '='.
  return encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace hostdesk::syncplay::devices
