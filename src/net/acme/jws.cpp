/*
 * Turns a key and a request's fields into the signed JSON body of an ACME request. One jwk()
 * builder feeds both the header of requests without an account URL and the thumbprint, so the two
 * describe the key in the same way.
 */
#include "net/acme/jws.h"

#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/json.h"

namespace hostdesk::net::acme {

namespace {

using platform::json::OrderedJson;

OrderedJson jwk(const platform::crypto::PublicKey& key) {
  const auto [x, y] = key.p256_coordinates();
  OrderedJson j = OrderedJson::object();
  // The thumbprint hashes this text, so the members must stay in this order; another order would
  // give another thumbprint for the same key.
  j["crv"] = "P-256";
  j["kty"] = "EC";
  j["x"] = platform::base64url_encode(x);
  j["y"] = platform::base64url_encode(y);
  return j;
}

}  // namespace

std::string jwk_json(const platform::crypto::PublicKey& key) { return platform::json::dump(jwk(key)); }

std::string jwk_thumbprint(const platform::crypto::PublicKey& key) {
  const auto digest = platform::crypto::sha256(jwk_json(key));
  return platform::base64url_encode(platform::ByteView(digest.data(), digest.size()));
}

Result<std::string> sign_jws(const platform::crypto::PrivateKey& key, const std::optional<std::string>& kid,
                             std::string_view nonce, std::string_view url,
                             const std::optional<std::string>& payload) {
  OrderedJson header = OrderedJson::object();
  header["alg"] = "ES256";
  if (kid)
    header["kid"] = *kid;
  else
    header["jwk"] = jwk(key.public_key());
  header["nonce"] = std::string(nonce);
  header["url"] = std::string(url);
  const std::string protected_b64 = platform::base64url_encode(platform::json::dump(header));
  // No payload gives an empty string, which differs from an empty object: "{}" would become "e30".
  const std::string payload_b64 = payload ? platform::base64url_encode(*payload) : std::string();
  // The signature covers the encoded texts, so the body below must carry these very strings and
  // not a second encoding.
  const std::string signing_input = protected_b64 + "." + payload_b64;
  auto signature = key.sign_sha256_raw(platform::as_bytes(signing_input));
  if (!signature) return fail("signing an ACME request: " + signature.error());
  OrderedJson body = OrderedJson::object();
  body["protected"] = protected_b64;
  body["payload"] = payload_b64;
  body["signature"] = platform::base64url_encode(*signature);
  return platform::json::dump(body);
}

}  // namespace hostdesk::net::acme
