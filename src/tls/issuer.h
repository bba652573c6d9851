#pragma once
// The seam between the certificate task and the issuing of certificates.
// The issuer either reuses the stored certificate, issues a new one, keeps
// the stored one when a renewal failed (the failure comes with it), or fails.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"
#include "tls/certificate.h"
#include "tls/config.h"

namespace hostdesk::tls {

inline constexpr std::string_view kIssuingUnavailable =
    "Getting certificates from Let's Encrypt isn't available in this version yet";

struct IssuedCertificate {
  ParsedCertificate certificate;
  // Set when issuing failed and the stored certificate was kept instead.
  std::optional<std::string> failure;
};

class Issuer {
 public:
  virtual ~Issuer() = default;
  // `forced`: the user asked for a renewal, so a fresh stored certificate is
  // not reused.
  virtual platform::Task<Result<IssuedCertificate>> obtain(const CertificateJob& job, bool forced) = 0;
};

// The certificate names of a job: the host, then the LAN DuckDNS name when
// there is one (unless it is the same).
std::vector<std::string> certificate_names(const CertificateJob& job);

// Fresh at `now`: a positive validity span whose middle lies ahead.
bool is_fresh(const ParsedCertificate& certificate, std::int64_t now);
// Every name is among the certificate's names (ASCII case ignored).
bool covers_names(const ParsedCertificate& certificate, const std::vector<std::string>& names);
bool covers_names(const std::vector<std::string>& have, const std::vector<std::string>& names);

// Reuses a fresh stored certificate that covers the names; anything else
// fails with kIssuingUnavailable, keeping a stored certificate that has not
// expired.
std::shared_ptr<Issuer> stored_only_issuer(const platform::Clock& clock);

}  // namespace hostdesk::tls
