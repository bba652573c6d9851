#pragma once
// Checks of the host names the user types: an own domain, and DuckDNS names
// (given as the sub-domain or as the full name). Plain computations.

#include <string>
#include <string_view>

#include "orchestrator/services.h"
#include "platform/result.h"

namespace hostdesk::orchestrator {

inline constexpr std::string_view kDuckDnsSuffix = ".duckdns.org";
inline constexpr std::string_view kExampleDomain = "media.home.example.com";

// Trimmed, trailing dots removed, lower case; at least two labels of 1 to 63
// letters, digits or "-" (not at either end), at most 253 characters, a
// letter in the last label. Error: "invalid domain \"...\" (expected e.g. ...)".
Result<std::string> validate_domain(std::string_view name);

// The DuckDNS sub-domain of "myname" or "myname.duckdns.org" (any case,
// blanks and trailing dots allowed), or "invalid DuckDNS domain ...".
Result<std::string> duckdns_subdomain(std::string_view name);

// The sub-domain and the trimmed token; "DuckDNS token is empty" for a blank one.
Result<DuckDnsPair> duckdns_credentials(std::string_view domain, std::string_view token);

// White space (Unicode) removed at both ends.
std::string trim_unicode(std::string_view text);

}  // namespace hostdesk::orchestrator
