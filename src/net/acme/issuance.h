#pragma once
// Issuance and renewal: reuse the stored certificate while it is fresh and
// covers the names, else one whole ACME attempt (account, order, challenges,
// finalisation), bounded to kAttemptLimit; the new key and chain are stored
// and returned. A failed attempt keeps a stored certificate that has not
// expired, together with the failure. This is the program's `tls::Issuer`.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "config/endpoints.h"
#include "net/acme/account.h"
#include "net/acme/order.h"
#include "platform/clock.h"
#include "platform/runtime/runtime.h"
#include "tls/issuer.h"

namespace hostdesk::net::acme {

inline constexpr std::chrono::minutes kAttemptLimit{30};
inline constexpr std::string_view kAttemptTimedOut = "ACME: timed out";

struct IssuanceEnvironment {
  const platform::Clock* clock = &platform::system_clock();
  AcmeDirectories directories;
  OrderEnvironment order;
  std::chrono::nanoseconds attempt_limit = kAttemptLimit;
  std::uint16_t http01_port = kHttp01Port;
};

// The program's services from the endpoint table, on `clock`.
IssuanceEnvironment issuance_environment(const config::Endpoints& endpoints, const platform::Clock& clock);

platform::Task<Result<tls::IssuedCertificate>> obtain_certificate(const tls::CertificateJob& job, bool forced,
                                                                  const IssuanceEnvironment& env);

std::shared_ptr<tls::Issuer> acme_issuer(IssuanceEnvironment env);

}  // namespace hostdesk::net::acme
