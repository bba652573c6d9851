/*
 * Checks the helpers behind device login: the fingerprint text, strict Base64 decoding, and the
 * verification of a signed challenge. The Base64 and signature tests are tables run through one
 * loop, so a new case is one more row. The signature rows are built around one server id and one
 * nonce and vary the key, the signature, or the text that was signed.
 */
#include "syncplay/devices/devices_crypto.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/ecdsa_test_client.h"
#include "syncplay/devices/devices_text.h"

namespace hostdesk::syncplay::devices {
namespace {

TEST(DeviceCrypto, FingerprintShape) {
  // SHA-256("abc") starts ba7816bf8f01cfea.
  EXPECT_EQ(fingerprint("abc"), "BA78-16BF-8F01-CFEA");
  // A generated key must give the same shape: four dashed groups of four upper-case hex digits, 19
  // characters in all.
  test::EcdsaTestKey key;
  EXPECT_TRUE(std::regex_match(key.fingerprint(), std::regex("[0-9A-F]{4}(-[0-9A-F]{4}){3}")));
}

// TQ== decodes to "M": T is 19 and Q is 16, and the low four bits of Q lie under the padding and
// are zero. R is 17, so TR== would give the same byte with a stray bit set; refusing it leaves one
// spelling per value.
TEST(DeviceCrypto, StrictBase64) {
  const struct {
    const char* in;
    // nullopt means the input must be refused. An empty string is a successful decode of no bytes,
    // so the two must stay distinct.
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"  TQ==\n", std::string("M")},  // white space around is ignored
      {"TQ", std::nullopt},            // padding is required
      {"TR==", std::nullopt},          // stray bits under the padding
      {"TWF=", std::nullopt},
      {"T===", std::nullopt},
      {"TQ==TQ==", std::nullopt},  // padding only at the end
      {"TW u", std::nullopt},
      {"TWF-", std::nullopt},  // URL-safe alphabet is not standard
  };
  for (const auto& c : cases) {
    auto got = decode_base64_strict(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
      // Encoding again must restore the trimmed input, which holds only while each accepted text
      // is the one spelling of its bytes.
      EXPECT_EQ(encode_base64(*got), std::string(trim_white_space(c.in)));
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  // The nonce is Base64 text; 32 bytes encode to 44 characters, eleven groups of four.
  EXPECT_EQ(new_nonce().size(), 44u);
}

TEST(DeviceCrypto, SignatureChecks) {
  const test::EcdsaTestKey key;
  const test::EcdsaTestKey p384("P-384");
  const std::string server_id = "00112233445566778899aabbccddeeff";
  const std::string nonce = new_nonce();
  const std::string good_sig = key.sign_challenge(server_id, nonce);
  std::string off_curve = key.spki_der();
  // In the usual 91-byte form of a P-256 public key, X fills bytes 27 to 58, so this flips one bit
  // of X. The structure still parses, and only a check of the point itself can refuse it.
  off_curve[40] = static_cast<char>(off_curve[40] ^ 0x01);
  // The signature covers the nonce as Base64 text. These raw bytes feed the row that signs the
  // wrong form and must fail.
  const std::string decoded_nonce = *decode_base64_strict(nonce);

  const struct {
    const char* name;
    std::string public_key;
    std::string signature;
    bool ok;
  } cases[] = {
      {"good", key.public_key_b64(), good_sig, true},
      {"white space around both", " " + key.public_key_b64() + "\n", "\t" + good_sig + " ", true},
      {"P-384 key", p384.public_key_b64(), p384.sign_challenge(server_id, nonce), false},
      {"extra byte after the key", encode_base64(key.spki_der() + std::string(1, '\0')), good_sig, false},
      {"point not on the curve", encode_base64(off_curve), good_sig, false},
      {"raw r||s signature", key.public_key_b64(),
       encode_base64(key.sign_raw(signed_message(server_id, nonce))), false},
      {"signed the decoded nonce", key.public_key_b64(),
       encode_base64(key.sign_der(std::string(kSignatureDomain) + "\n" + server_id + "\n" + decoded_nonce)),
       false},
      {"signed for another server", key.public_key_b64(), key.sign_challenge("ffff", nonce), false},
      {"signed without the domain", key.public_key_b64(),
       encode_base64(key.sign_der(server_id + "\n" + nonce)), false},
      {"empty", "", "", false},
      {"truncated key", key.public_key_b64().substr(0, 120), good_sig, false},
  };
  for (const auto& c : cases) {
    auto got = verify_device_signature(c.public_key, c.signature, server_id, nonce);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      // Both accepted rows use this key, so the white space around one of them must leave no trace
      // in the fingerprint or the DER bytes.
      EXPECT_EQ(got->fingerprint, key.fingerprint());
      EXPECT_EQ(got->spki_der, key.spki_der());
    }
  }
}

}  // namespace
}  // namespace hostdesk::syncplay::devices
