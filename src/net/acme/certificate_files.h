#pragma once
// The certificate folder's layout (one account folder per directory, one
// host folder per certificate host) and the reading of a host's PEM files
// into a certificate record. Plain computations: no file is touched here.

#include <filesystem>
#include <string_view>

#include "platform/result.h"
#include "tls/certificate.h"
#include "tls/config.h"

namespace hostdesk::net::acme {

inline constexpr std::string_view kStagingFolder = "staging";
inline constexpr std::string_view kChainFile = "fullchain.pem";
inline constexpr std::string_view kKeyFile = "privkey.pem";

// The certificate folder, or its "staging" sub-folder for the staging directory.
std::filesystem::path account_folder(const tls::CertificateJob& job);
// The account folder joined with the job's certificate host.
std::filesystem::path host_folder(const tls::CertificateJob& job);

// The chain's first certificate must cover `host` (exact DNS name, any
// case) and the key must be the private key of that certificate. Errors:
// "certificate PEM: ...", "certificate DER: ...", "certificate does not
// cover {host}", "private key PEM missing", "private key does not match the
// certificate".
Result<tls::ParsedCertificate> parse_pem(std::string_view chain_pem, std::string_view key_pem,
                                         std::string_view host);

}  // namespace hostdesk::net::acme
