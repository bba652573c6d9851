#pragma once
// JSON Web Signatures as ACME uses them (RFC 8555 section 6.2, RFC 7515):
// ES256 over the flattened JSON form, the key either as a JWK (new accounts)
// or as the account URL ("kid"), and the JWK thumbprint (RFC 7638).

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/keys.h"
#include "platform/result.h"

namespace hostdesk::net::acme {

// {"crv":"P-256","kty":"EC","x":..,"y":..}: the members in the order RFC
// 7638 hashes them.
std::string jwk_json(const platform::crypto::PublicKey& key);
// base64url(SHA-256(jwk_json)), 43 characters.
std::string jwk_thumbprint(const platform::crypto::PublicKey& key);

// The request body {"protected":..,"payload":..,"signature":..}. The header
// carries "alg", then "jwk" (when `kid` is none) or "kid", "nonce" and
// "url". `payload` none = POST-as-GET (an empty payload).
Result<std::string> sign_jws(const platform::crypto::PrivateKey& key, const std::optional<std::string>& kid,
                             std::string_view nonce, std::string_view url,
                             const std::optional<std::string>& payload);

}  // namespace hostdesk::net::acme
