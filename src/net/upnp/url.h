#pragma once
// URL joins and host checks for router addresses.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::net::upnp {

// The control URL resolved against the base (RFC 3986 relative references),
// in normalised form; else "bad controlURL {control} (base {base}): {error}".
Result<std::string> join_control_url(std::string_view base, std::string_view control);

// The host part of an absolute URL (IPv6 without brackets), or the parser's
// error text.
Result<std::string> url_host(std::string_view url);

// Accepts a control URL only on the host of the LOCATION it was found
// through (any port); the error names both hosts.
Result<void> check_control_host(std::string_view location, std::string_view control_url);

}  // namespace hostdesk::net::upnp
