#pragma once
// What a certificate is for: the DuckDNS names with their credentials or an
// own domain, the configuration the apply step compares, and the job record
// the certificate task and the issuer pass between them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace hostdesk::tls {

// The DuckDNS zone with its leading dot: a DuckDNS host name is a
// sub-domain followed by it.
inline constexpr std::string_view kDuckDnsSuffix = ".duckdns.org";
// The example in the text of a refused own domain (RFC 2606 name).
inline constexpr std::string_view kExampleDomain = "media.example.com";

// One DuckDNS name (the sub-domain only) with the account token.
struct DuckDnsTarget {
  std::string domain;
  std::string token;
  bool operator==(const DuckDnsTarget&) const = default;
};

struct DuckDnsNames {
  DuckDnsTarget main;
  // The second name, pointed at this computer's LAN address.
  std::optional<DuckDnsTarget> lan;
  bool operator==(const DuckDnsNames&) const = default;
};

struct OwnDomain {
  std::string name;  // validated, lower case
  bool operator==(const OwnDomain&) const = default;
};

using TlsTarget = std::variant<DuckDnsNames, OwnDomain>;

// The apply step's input while TLS is on and the settings are complete.
struct TlsConfig {
  TlsTarget target;
  std::optional<std::string> email;
  bool staging = false;
  bool ipv6 = false;
  bool operator==(const TlsConfig&) const = default;
};

// The certificate task's job.
struct CertificateJob {
  std::filesystem::path folder;  // the data folder's "acme"
  std::optional<std::string> email;
  TlsTarget target;
  bool staging = false;

  static CertificateJob make(std::filesystem::path folder, const TlsConfig& config);
};

// The certificate host: the main DuckDNS name with the zone, or the own domain.
std::string host_name(const TlsTarget& target);
// A DuckDNS sub-domain with the zone appended.
std::string duckdns_host(std::string_view subdomain);

// Trimmed, trailing dots removed, lower case; at least two labels of 1 to 63
// letters, digits or "-" (not at either end), at most 253 characters, a
// letter in the last label. Error: "invalid domain \"...\" (expected e.g. ...)".
Result<std::string> validate_domain(std::string_view name);

}  // namespace hostdesk::tls
