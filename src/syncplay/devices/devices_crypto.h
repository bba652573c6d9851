#pragma once
// Device keys: the fingerprint of a P-256 public key and the check of the
// signature a device makes over this server's challenge.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::syncplay::devices {

// Shared with the viewer application: the first line of every signed
// challenge, so these signatures are good for nothing else.
inline constexpr std::string_view kSignatureDomain = "corvanith-syncplay-device-auth/1";
static_assert(kSignatureDomain.size() == 32);

// domain "\n" server id "\n" nonce (the nonce's base64 text, no terminator).
std::string signed_message(std::string_view server_id, std::string_view nonce);

// SHA-256 of the DER, first 8 bytes as upper-case hex in four groups of four
// joined by "-" (19 characters).
std::string fingerprint(std::string_view spki_der);

// Standard base64 with canonical "=" padding; white space around is ignored,
// anything else that is off (missing padding, stray bits) fails.
Result<std::string> decode_base64_strict(std::string_view text);
std::string encode_base64(std::string_view bytes);

struct VerifiedDevice {
  std::string fingerprint;
  std::string spki_der;  // the decoded public key
};

// Checks that `public_key` is the base64 DER SubjectPublicKeyInfo of an
// uncompressed P-256 point (nothing after it) and that `signature` (base64
// DER ECDSA) signs the challenge with it. Fails without a reason.
Result<VerifiedDevice> verify_device_signature(std::string_view public_key, std::string_view signature,
                                               std::string_view server_id, std::string_view nonce);

// 32 strong random bytes in base64 (44 characters).
std::string new_nonce();

}  // namespace hostdesk::syncplay::devices
