#pragma once
// A certificate authority made at test time (EC P-256), and leaf
// certificates it signs, as PEM text.
//
//   hostdesk::test::TestCa ca;
//   auto leaf = ca.issue({"localhost"}, {"127.0.0.1"});
//   ... server: leaf.chain_pem + leaf.key_pem; client: trust ca.cert_pem() ...

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hostdesk::test {

struct IssuedCert {
  std::string cert_pem;   // the leaf alone
  std::string chain_pem;  // the leaf followed by the CA
  std::string key_pem;    // the leaf's private key (PKCS#8)
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Hostdesk Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server/client certificate with these DNS names and IP addresses as
  // subject alternative names; valid from `valid_from` (relative to now, so
  // negative is in the past) for `lifetime`.
  IssuedCert issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips = {},
                   std::chrono::seconds valid_from = std::chrono::hours(-1),
                   std::chrono::seconds lifetime = std::chrono::hours(24)) const;

  // A leaf with a validity window in Unix seconds, a common name of its own
  // and no subject alternative names when both lists are empty.
  struct LeafSpec {
    std::string common_name;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
  };
  IssuedCert issue_leaf(const LeafSpec& spec) const;

  // "localhost", 127.0.0.1 and ::1.
  IssuedCert issue_localhost() const { return issue({"localhost"}, {"127.0.0.1", "::1"}); }

  // Writes the CA certificate as `dir`/ca.pem and returns the path.
  std::filesystem::path write_cert(const std::filesystem::path& dir) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string cert_pem_;
};

}  // namespace hostdesk::test
