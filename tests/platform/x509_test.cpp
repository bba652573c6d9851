#include "platform/crypto/x509.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/crypto/keys.h"
#include "platform/encoding.h"
#include "support/sandbox.h"

namespace {

using namespace hostdesk::platform;
using namespace hostdesk::platform::crypto;
using hostdesk::test::Sandbox;

// Runs the openssl command line in the sandbox; true on exit status 0.
bool openssl(const Sandbox& box, const std::string& args) {
  const std::string cmd = "cd '" + box.root().string() + "' && openssl " + args + " >out.txt 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return to_bytes(ss.str());
}

TEST(Ecdsa, VerifiesASignatureMadeByTheOpensslCommandLine) {
  Sandbox box(false);
  box.write("msg.txt", "domain\nserver-id\nnonce==");
  ASSERT_TRUE(openssl(box, "ecparam -name prime256v1 -genkey -noout -out key.pem"));
  ASSERT_TRUE(openssl(box, "pkey -in key.pem -pubout -outform DER -out pub.der"));
  ASSERT_TRUE(openssl(box, "dgst -sha256 -sign key.pem -out sig.der msg.txt"));
  auto key = PublicKey::from_p256_spki_der(read_bytes(box.path("pub.der")));
  ASSERT_TRUE(key) << key.error();
  const Bytes msg = read_bytes(box.path("msg.txt"));
  const Bytes sig = read_bytes(box.path("sig.der"));
  EXPECT_TRUE(key->verify_sha256(msg, sig));
  Bytes other = msg;
  other.back() ^= 1;
  EXPECT_FALSE(key->verify_sha256(other, sig));
  EXPECT_FALSE(key->verify_sha256(msg, Bytes(64, 1)));  // a raw r||s is not the DER form
  EXPECT_EQ(key->spki_der(), read_bytes(box.path("pub.der")));

  // And the other way round: our signature passes `openssl dgst -verify`.
  auto ours = PrivateKey::from_pem(Sandbox::read(box.path("key.pem")));
  ASSERT_TRUE(ours) << ours.error();
  const Bytes mine = ours->sign_sha256(msg).value();
  box.write("mine.der", std::string(as_text(mine)));
  ASSERT_TRUE(openssl(box, "pkey -in key.pem -pubout -out pub.pem"));
  EXPECT_TRUE(openssl(box, "dgst -sha256 -verify pub.pem -signature mine.der msg.txt"));
}

TEST(Ecdsa, SpkiReaderTakesOnlyNamedCurveP256) {
  Sandbox box(false);
  ASSERT_TRUE(openssl(box, "ecparam -name prime256v1 -genkey -noout -out p256.pem"));
  ASSERT_TRUE(openssl(box, "pkey -in p256.pem -pubout -outform DER -out p256.der"));
  ASSERT_TRUE(openssl(box, "ecparam -name secp384r1 -genkey -noout -out p384.pem"));
  ASSERT_TRUE(openssl(box, "pkey -in p384.pem -pubout -outform DER -out p384.der"));
  ASSERT_TRUE(openssl(box, "ec -in p256.pem -param_enc explicit -pubout -outform DER -out explicit.der"));
  ASSERT_TRUE(openssl(box, "genpkey -algorithm ED25519 -out ed.pem"));
  ASSERT_TRUE(openssl(box, "pkey -in ed.pem -pubout -outform DER -out ed.der"));

  const Bytes good = read_bytes(box.path("p256.der"));
  EXPECT_TRUE(PublicKey::from_p256_spki_der(good));
  Bytes trailing = good;
  trailing.push_back(0);
  const struct {
    const char* name;
    Bytes der;
  } bad[] = {{"other curve", read_bytes(box.path("p384.der"))},
             {"explicit parameters", read_bytes(box.path("explicit.der"))},
             {"not EC", read_bytes(box.path("ed.der"))},
             {"trailing byte", trailing},
             {"truncated", Bytes(good.begin(), good.end() - 1)},
             {"empty", {}}};
  for (const auto& c : bad) EXPECT_FALSE(PublicKey::from_p256_spki_der(c.der)) << c.name;
}

TEST(Ecdsa, GeneratedKeyRoundTripsThroughPemAndSignsBothForms) {
  auto key = PrivateKey::generate_p256();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->is_p256());
  const std::string pem = key->to_pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto again = PrivateKey::from_pem(pem);
  ASSERT_TRUE(again);
  const Bytes msg = to_bytes("payload");
  EXPECT_TRUE(again->public_key().verify_sha256(msg, key->sign_sha256(msg).value()));
  EXPECT_EQ(key->sign_sha256_raw(msg).value().size(), 64u);
  auto [x, y] = key->public_key().p256_coordinates();
  EXPECT_EQ(x.size(), 32u);
  EXPECT_EQ(y.size(), 32u);
  // The SPKI ends with the uncompressed point 04 || x || y.
  const Bytes spki = key->public_key().spki_der();
  EXPECT_TRUE(std::equal(x.begin(), x.end(), spki.end() - 64));
  EXPECT_EQ(PrivateKey::from_pem("no key here").error(), "no private key in PEM");
  EXPECT_FALSE(PrivateKey::from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(Csr, OpensslAcceptsTheRequestAndSeesEveryName) {
  Sandbox box(false);
  auto key = PrivateKey::generate_p256().value();
  auto der = build_csr_der(key, {"home.example.org", "*.home.example.org"});
  ASSERT_TRUE(der) << der.error();
  box.write("req.pem", pem_encode("CERTIFICATE REQUEST", *der));
  ASSERT_TRUE(openssl(box, "req -in req.pem -verify -noout -text"));
  const std::string text = Sandbox::read(box.path("out.txt"));
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("CN = home.example.org"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:home.example.org, DNS:*.home.example.org"), std::string::npos) << text;
  EXPECT_FALSE(build_csr_der(key, {}));
  EXPECT_FALSE(build_csr_der(key, {"a,DNS:evil.example"}));  // no smuggled names
}

TEST(X509, IssuedChainReadsBackAndVerifiesWithOpenssl) {
  Sandbox box(false);
  constexpr std::int64_t kStart = 1'700'000'000;
  auto ca_key = PrivateKey::generate_p256().value();
  CertificateSpec ca_spec;
  ca_spec.common_name = "Test CA";
  ca_spec.not_before = kStart;
  ca_spec.not_after = kStart + 86400 * 365;
  ca_spec.is_ca = true;
  auto ca = issue_certificate_pem(ca_spec, ca_key.public_key(), ca_key);
  ASSERT_TRUE(ca) << ca.error();
  auto leaf_key = PrivateKey::generate_p256().value();
  CertificateSpec leaf_spec{.common_name = "localhost",
                            .dns_names = {"localhost", "home.example.org"},
                            .ip_addresses = {"127.0.0.1"},
                            .not_before = kStart,
                            .not_after = kStart + 86400 * 90,
                            .serial = 2};
  auto leaf = issue_certificate_pem(leaf_spec, leaf_key.public_key(), ca_key, *ca);
  ASSERT_TRUE(leaf) << leaf.error();

  // A chain file with a key block in between: the key is skipped.
  auto chain = read_pem_certificates(*leaf + leaf_key.to_pem() + *ca);
  ASSERT_TRUE(chain) << chain.error();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].not_before, kStart);
  EXPECT_EQ((*chain)[0].not_after, kStart + 86400 * 90);
  EXPECT_EQ((*chain)[0].dns_names, (std::vector<std::string>{"localhost", "home.example.org"}));
  EXPECT_EQ((*chain)[0].subject_common_name, "localhost");
  EXPECT_EQ((*chain)[1].subject_common_name, "Test CA");
  EXPECT_TRUE((*chain)[1].dns_names.empty());

  box.write("ca.pem", *ca);
  box.write("leaf.pem", *leaf);
  EXPECT_TRUE(openssl(box, "verify -attime 1700000100 -CAfile ca.pem leaf.pem"))
      << Sandbox::read(box.path("out.txt"));

  EXPECT_TRUE(read_pem_certificates("no pem at all").value().empty());
  EXPECT_FALSE(read_pem_certificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

}  // namespace
