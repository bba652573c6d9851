#pragma once
// The certificate cell: the one certificate this process serves, read by
// every TLS listener at each new connection. Writers swap one reference under
// the write lock, so handshakes never wait on issuance.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <functional>

#include "config/endpoints.h"
#include "orchestrator/status.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace hostdesk::platform::tls {
class ServerContext;
}

namespace hostdesk::tls {

// The shared TLS server context of the platform layer.
using ServerConfig = platform::tls::ServerContext;

// A chain and key as read from PEM files, with the validity and names.
struct ParsedCertificate {
  std::string host;
  std::vector<std::string> names;
  std::string chain_pem;
  std::string key_pem;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// One served certificate, shared read-only.
class InstalledCertificate {
 public:
  InstalledCertificate(ParsedCertificate parsed, std::string fingerprint,
                       std::shared_ptr<ServerConfig> server_config, bool staging);

  const std::string& host() const { return host_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& chain_pem() const { return chain_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  // SHA-256 of chain_pem as 64 lower-case hex digits.
  const std::string& fingerprint() const { return fingerprint_; }
  std::int64_t not_before() const { return not_before_; }
  std::int64_t not_after() const { return not_after_; }
  bool staging() const { return staging_; }

  // The server configuration without ALPN.
  const std::shared_ptr<ServerConfig>& server_config() const { return server_config_; }

  // The same chain and key with the given ALPN list (protocol names, most
  // preferred first). Built on first use and kept, so every connection of a
  // listener shares one context.
  std::shared_ptr<ServerConfig> server_config_with_alpn(const std::vector<std::string>& protocols) const;

 private:
  std::string host_;
  std::vector<std::string> names_;
  std::string chain_pem_;
  std::string key_pem_;
  std::string fingerprint_;
  std::shared_ptr<ServerConfig> server_config_;
  std::int64_t not_before_;
  std::int64_t not_after_;
  bool staging_;

  mutable std::mutex alpn_mutex_;
  mutable std::map<std::vector<std::string>, std::shared_ptr<ServerConfig>> alpn_configs_;
};

// A reader-writer lock around the current certificate (or none).
class CertificateCell {
 public:
  std::shared_ptr<const InstalledCertificate> current() const;
  // Replaces the certificate (none clears the cell); returns the old one.
  std::shared_ptr<const InstalledCertificate> replace(std::shared_ptr<const InstalledCertificate> cert);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const InstalledCertificate> cert_;
};

class Issuer;
struct RunningCertificateTask;

// An address the router reports as its external one, read at each call.
using PublicAddressSource = std::function<std::optional<boost::asio::ip::address>()>;

// The DuckDNS update service and the two DNS-over-HTTPS JSON resolvers
// (their "/resolve" and "/dns-query" paths), each with its trust file.
struct DnsEndpoints {
  config::Endpoint duckdns;
  config::Endpoint doh_google;
  config::Endpoint doh_cloudflare;
};

// What the certificate task reaches outside the state.
struct TlsEnvironment {
  const platform::Clock* clock = &platform::system_clock();
  // Where the certificate task runs.
  boost::asio::any_io_executor executor;
  std::shared_ptr<Issuer> issuer;
  DnsEndpoints endpoints;
  std::function<std::optional<boost::asio::ip::address_v4>()> lan_ipv4;
  std::function<std::optional<boost::asio::ip::address_v6>()> public_ipv6;
};

// The process's certificate state, shared by reference count. Lock order:
// running, then status, then the cell; none is held across a wait.
struct TlsState {
  std::filesystem::path acme_folder;
  std::shared_ptr<CertificateCell> cell = std::make_shared<CertificateCell>();
  TlsEnvironment env;

  mutable std::shared_mutex status_mutex;
  orchestrator::TlsStatus status;

  mutable std::mutex running_mutex;
  std::shared_ptr<RunningCertificateTask> running;

  orchestrator::TlsStatus status_copy() const;
};

// The renewal time of a validity window: its middle, truncated toward zero.
std::int64_t renew_at(std::int64_t not_before, std::int64_t not_after);

// One status write: `change` edits the status under its write lock, then
// the certificate fields (host, notAfter, renewAt, staging) are refreshed
// from the certificate in the cell when there is one.
void write_status(TlsState& state, const std::function<void(orchestrator::TlsStatus&)>& change);

// Builds the server configuration for a chain and key: default protocol
// versions, no client authentication. Errors carry the wording of the
// install step ("certificate PEM: ...", "no private key in PEM", ...).
Result<std::shared_ptr<ServerConfig>> build_server_config(const std::string& chain_pem,
                                                          const std::string& key_pem,
                                                          const std::vector<std::string>& alpn = {});

// Installs a certificate unless one with the same fingerprint is already in
// the cell. Returns true when the cell's content was replaced.
Result<bool> install_certificate(TlsState& state, const ParsedCertificate& parsed, bool staging);

// The certificate in use, or none.
std::shared_ptr<const InstalledCertificate> current_certificate(const TlsState& state);

// Wall-clock seconds since 1970; 0 before 1970.
std::int64_t unix_now();
std::int64_t unix_now(const platform::Clock& clock);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace hostdesk::tls
