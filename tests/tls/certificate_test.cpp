// The certificate cell: installing keyed by fingerprint, the failure texts,
// and the ALPN variants of one certificate.
#include "tls/certificate.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "support/test_ca.h"

namespace hostdesk::tls {
namespace {

// Fills the fields by hand from PEM text, so a test can hand over damaged or mismatched parts that
// a parser might refuse first. The dates 1 and 2 are fillers that no check below reads.
ParsedCertificate parsed(const test::IssuedCert& c, std::string host = "localhost") {
  ParsedCertificate p;
  p.host = std::move(host);
  p.names = {p.host};
  p.chain_pem = c.chain_pem;
  p.key_pem = c.key_pem;
  p.not_before = 1;
  p.not_after = 2;
  return p;
}

// The bool in the result tells whether the cell now holds a different object. Both certificates
// are for the same host, so only their content can set them apart.
TEST(CertificateCell, InstallReplacesOnlyOnANewFingerprint) {
  test::TestCa ca;
  const auto a = ca.issue_localhost();
  const auto b = ca.issue_localhost();
  TlsState state;
  EXPECT_EQ(current_certificate(state), nullptr);

  auto first = install_certificate(state, parsed(a), false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  const auto installed = current_certificate(state);
  ASSERT_NE(installed, nullptr);
  // The fingerprint is SHA-256 over the PEM text of the whole chain: 32 bytes, written as 64 hex
  // digits.
  EXPECT_EQ(installed->fingerprint(), sha256_hex(a.chain_pem));
  EXPECT_EQ(installed->fingerprint().size(), 64u);
  EXPECT_NE(installed->server_config(), nullptr);

  // The same chain again replaces nothing: readers keep the same object.
  auto same = install_certificate(state, parsed(a), true);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(current_certificate(state), installed);
  // The repeated call passed staging as true, yet the flag stays false: it is not compared, and an
  // equal fingerprint drops the call whole.
  EXPECT_FALSE(current_certificate(state)->staging());

  auto other = install_certificate(state, parsed(b), true);
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  EXPECT_NE(current_certificate(state), installed);
  EXPECT_TRUE(current_certificate(state)->staging());
}

TEST(CertificateCell, BadPemIsRefusedWithItsStep) {
  test::TestCa ca;
  const auto good = ca.issue_localhost();
  const auto other = ca.issue_localhost();
  struct Case {
    const char* name;
    std::string chain;
    std::string key;
    const char* prefix;
  };
  // The BEGIN and END lines are in place, so this counts as a certificate block and fails as
  // damaged, not as missing.
  const std::string broken_cert =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  const Case cases[] = {
      {"no certificate", "", good.key_pem, "no certificate in PEM"},
      {"damaged certificate", broken_cert, good.key_pem, "certificate PEM: "},
      {"no key", good.chain_pem, "", "no private key in PEM"},
      {"key of another certificate", good.chain_pem, other.key_pem, "TLS certificate: "},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so the null check below shows that this failed install left
    // nothing behind.
    TlsState state;
    test::IssuedCert ic{good.cert_pem, c.chain, c.key};
    auto r = install_certificate(state, parsed(ic), false);
    ASSERT_FALSE(r) << c.name;
    // Just the start is compared, because texts ending in a colon and a blank go on with details
    // of the failure.
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
    EXPECT_EQ(current_certificate(state), nullptr) << c.name;
  }
}

TEST(CertificateCell, AlpnVariantsAreBuiltOnceAndKept) {
  test::TestCa ca;
  TlsState state;
  ASSERT_TRUE(install_certificate(state, parsed(ca.issue_localhost()), false));
  const auto cert = current_certificate(state);
  const auto h1 = cert->server_config_with_alpn({"http/1.1"});
  EXPECT_NE(h1, cert->server_config());
  // Pointer equality matters here: asking again with an equal list must return the kept object,
  // not an equal copy. The whole list is the key, so adding "h2" gives another object.
  EXPECT_EQ(cert->server_config_with_alpn({"http/1.1"}), h1);
  EXPECT_NE(cert->server_config_with_alpn({"h2", "http/1.1"}), h1);
}

TEST(CertificateCell, Sha256AndClock) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_GT(unix_now(), 1'700'000'000);
}

}  // namespace
}  // namespace hostdesk::tls
