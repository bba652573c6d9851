#pragma once
// Helpers of the certificate tests: configurations, a scratch certificate
// folder with cached files, a TLS state on a stepped clock, and the in-app
// log's messages.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logging/app_log.h"
#include "net/acme/certificate_files.h"
#include "support/sandbox.h"
#include "support/test_ca.h"
#include "tls/certificate.h"
#include "tls/config.h"

namespace hostdesk::test {

inline tls::TlsConfig duck_config(std::string name = "me", std::string token = "tok-1234567890",
                                  std::optional<std::string> lan = std::nullopt) {
  tls::DuckDnsNames names{{std::move(name), token}, std::nullopt};
  if (lan) names.lan = tls::DuckDnsTarget{*lan, token};
  return tls::TlsConfig{std::move(names), std::nullopt, false, false};
}

inline tls::TlsConfig own_config(std::string domain = "media.example.com") {
  return tls::TlsConfig{tls::OwnDomain{std::move(domain)}, std::nullopt, false, false};
}

inline tls::TlsConfig with_staging(tls::TlsConfig c, bool on = true) {
  c.staging = on;
  return c;
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Writes "fullchain.pem" and "privkey.pem" into the config's host folder.
inline void write_cached(const std::filesystem::path& acme, const tls::TlsConfig& config, const std::string& chain,
                         const std::string& key) {
  const auto dir = net::acme::host_folder(tls::CertificateJob::make(acme, config));
  write_file(dir / net::acme::kChainFile, chain);
  write_file(dir / net::acme::kKeyFile, key);
}

inline IssuedCert leaf(const TestCa& ca, std::vector<std::string> dns, std::int64_t from, std::int64_t until) {
  return ca.issue_leaf(TestCa::LeafSpec{dns.empty() ? "leaf" : dns.front(), std::move(dns), {}, from, until});
}

// The in-app log's messages since the last clear, oldest first.
inline std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  for (const auto& e : logging::app_log().snapshot()) out.push_back(e.message);
  return out;
}

inline std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

}  // namespace hostdesk::test
