// Reading a host's certificate and key files, and the folder layout.
#include "net/acme/certificate_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/crypto/keys.h"
#include "support/test_ca.h"

namespace hostdesk::net::acme {
namespace {

constexpr std::int64_t kFrom = 1'700'000'000;
constexpr std::int64_t kUntil = 1'700'086'400;

test::TestCa::LeafSpec spec(std::vector<std::string> dns, std::string cn = "leaf") {
  return {std::move(cn), std::move(dns), {}, kFrom, kUntil};
}

// The same key in the traditional "EC PRIVATE KEY" form.
std::string traditional_form(const std::string& pkcs8) {
  auto key = platform::crypto::PrivateKey::from_pem(pkcs8);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, key->native(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

TEST(ParsePem, EveryCase) {
  test::TestCa ca;
  const auto plain = ca.issue_leaf(spec({"me.duckdns.org", "lan.duckdns.org"}));
  const auto twice = ca.issue_leaf(spec({"ME.duckdns.org", "other.example.com", "me.duckdns.org"}));
  const auto cn_only = ca.issue_leaf(spec({}, "me.duckdns.org"));
  const auto expired = ca.issue_leaf({"", {"me.duckdns.org"}, {}, 1000, 3000});
  const auto other = ca.issue_leaf(spec({"me.duckdns.org"}));
  const std::string garbage_block = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
  const std::string not_a_cert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* name;
    std::string chain;
    std::string key;
    std::string host;
    std::string error;  // empty: success
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"plain", plain.chain_pem, plain.key_pem, "me.duckdns.org", "", {"me.duckdns.org", "lan.duckdns.org"}},
      {"comment lines first", "issued for me\r\nsecond line\n" + plain.chain_pem, plain.key_pem, "me.duckdns.org",
       "", {"me.duckdns.org", "lan.duckdns.org"}},
      {"host in capitals", plain.chain_pem, plain.key_pem, "LAN.DuckDNS.org", "", {"lan.duckdns.org", "me.duckdns.org"}},
      {"host listed twice", twice.chain_pem, twice.key_pem, "me.duckdns.org", "", {"me.duckdns.org", "other.example.com"}},
      {"common name only", cn_only.chain_pem, cn_only.key_pem, "me.duckdns.org",
       "certificate does not cover me.duckdns.org", {}},
      {"issuing certificate first", ca.cert_pem() + plain.cert_pem, plain.key_pem, "me.duckdns.org",
       "certificate does not cover me.duckdns.org", {}},
      {"no wildcard match", plain.chain_pem, plain.key_pem, "x.me.duckdns.org",
       "certificate does not cover x.me.duckdns.org", {}},
      {"EC key label", plain.chain_pem, traditional_form(plain.key_pem), "me.duckdns.org", "",
       {"me.duckdns.org", "lan.duckdns.org"}},
      {"empty key", plain.chain_pem, "", "me.duckdns.org", "private key PEM missing", {}},
      {"key of another pair", plain.chain_pem, other.key_pem, "me.duckdns.org",
       "private key does not match the certificate", {}},
      {"damaged key", plain.chain_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "me.duckdns.org", "private key does not match the certificate", {}},
      {"expired", expired.chain_pem, expired.key_pem, "me.duckdns.org", "", {"me.duckdns.org"}},
      {"empty chain", "", plain.key_pem, "me.duckdns.org", "certificate PEM: ", {}},
      {"no END line", plain.cert_pem.substr(0, plain.cert_pem.find("-----END")), plain.key_pem, "me.duckdns.org",
       "certificate PEM: ", {}},
      {"bad base64", garbage_block, plain.key_pem, "me.duckdns.org", "certificate PEM: ", {}},
      {"not a certificate", not_a_cert, plain.key_pem, "me.duckdns.org", "certificate DER: ", {}},
      // Checks run in order: the first failure is the one reported.
      {"two faults", cn_only.chain_pem, "", "me.duckdns.org", "certificate does not cover me.duckdns.org", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_pem(c.chain, c.key, c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->host, c.host) << c.name;
      EXPECT_EQ(r->names, c.names) << c.name;
      EXPECT_EQ(r->chain_pem, c.chain) << c.name;
      EXPECT_EQ(r->key_pem, c.key) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(r.error(), c.error) << c.name;
      }
    }
  }
  auto ok = parse_pem(plain.chain_pem, plain.key_pem, "me.duckdns.org");
  EXPECT_EQ(ok->not_before, kFrom);
  EXPECT_EQ(ok->not_after, kUntil);
  auto old = parse_pem(expired.chain_pem, expired.key_pem, "me.duckdns.org");
  EXPECT_EQ(old->not_before, 1000);
  EXPECT_EQ(old->not_after, 3000);
}

TEST(CertificateFolders, OnePerDirectoryAndHost) {
  tls::TlsConfig duck{tls::DuckDnsNames{{"me", "t"}, std::nullopt}, std::nullopt, false, false};
  tls::TlsConfig own{tls::OwnDomain{"media.example.com"}, std::nullopt, true, false};
  const auto prod = tls::CertificateJob::make("/d/acme", duck);
  const auto staging = tls::CertificateJob::make("/d/acme", own);
  EXPECT_EQ(account_folder(prod), "/d/acme");
  EXPECT_EQ(host_folder(prod), "/d/acme/me.duckdns.org");
  EXPECT_EQ(account_folder(staging), "/d/acme/staging");
  EXPECT_EQ(host_folder(staging), "/d/acme/staging/media.example.com");
}

}  // namespace
}  // namespace hostdesk::net::acme
