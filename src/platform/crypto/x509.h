#pragma once
// X.509 through OpenSSL: reading certificates (validity, names), building
// certificate-signing requests, and issuing certificates (a CA made at test
// time, self-signed fallbacks). Stateless and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/crypto/keys.h"
#include "platform/result.h"

namespace hostdesk::platform::crypto {

struct CertificateInfo {
  std::int64_t not_before = 0;  // Unix seconds
  std::int64_t not_after = 0;   // Unix seconds
  std::string subject_common_name;
  std::vector<std::string> dns_names;  // subjectAltName dNSName entries, in order
  Bytes der;
};

Result<CertificateInfo> read_der_certificate(ByteView der);
// Every "CERTIFICATE" block of a PEM text, in order; other blocks (keys) are
// skipped. No certificate at all gives an empty list; a damaged one fails
// with OpenSSL's text.
Result<std::vector<CertificateInfo>> read_pem_certificates(std::string_view pem);

// "-----BEGIN {label}-----", base64 in 64-character lines, "-----END {label}-----\n".
std::string pem_encode(std::string_view label, ByteView der);

// A PKCS#10 request signed with SHA-256 by `key`: subject CN = the first
// name, a subjectAltName extension with every name as dNSName.
Result<Bytes> build_csr_der(const PrivateKey& key, const std::vector<std::string>& dns_names);
// The same with an empty subject: the names are in the subjectAltName only.
Result<Bytes> build_csr_der_without_subject(const PrivateKey& key, const std::vector<std::string>& dns_names);

struct CertificateSpec {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // subjectAltName iPAddress entries
  std::int64_t not_before = 0;            // Unix seconds
  std::int64_t not_after = 0;
  bool is_ca = false;
  std::uint64_t serial = 1;
};

// A certificate for `subject` signed by `issuer_key`; the issuer's name comes
// from `issuer_cert_pem`, or is the subject's own (self-signed) when none is
// given. Returns PEM.
Result<std::string> issue_certificate_pem(const CertificateSpec& spec, const PublicKey& subject,
                                          const PrivateKey& issuer_key,
                                          std::optional<std::string_view> issuer_cert_pem = std::nullopt);

}  // namespace hostdesk::platform::crypto
