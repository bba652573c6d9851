#pragma once
// Reading a router's device description: the WAN connection service and its
// control URL.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::net::upnp {

struct DescribedService {
  std::string control_url;  // absolute, on the LOCATION's host
  std::string service_type;
  bool operator==(const DescribedService&) const = default;
};

// The first WANIPConnection service of the description, else its first
// WANPPPConnection service, with the control URL joined to URLBase (or the
// LOCATION) and accepted only on the LOCATION's host.
Result<DescribedService> read_description(std::string_view body, std::string_view location);

}  // namespace hostdesk::net::upnp
