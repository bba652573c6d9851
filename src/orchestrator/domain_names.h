#pragma once
// The DuckDNS credentials of the certificate step, and the trimming the
// name checks share. Plain computations.

#include <string>
#include <string_view>

#include "tls/config.h"
#include "platform/result.h"

namespace hostdesk::orchestrator {

using tls::kDuckDnsSuffix;

// The sub-domain and the trimmed token; "DuckDNS token is empty" for a blank one.
Result<tls::DuckDnsTarget> duckdns_credentials(std::string_view domain, std::string_view token);

// White space (Unicode) removed at both ends.
std::string trim_unicode(std::string_view text);

// Trimmed, every trailing "." removed, ASCII letters in lower case.
std::string normalise_host(std::string_view name);

}  // namespace hostdesk::orchestrator
