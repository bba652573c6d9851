#pragma once
// SSDP datagrams: the search request and the reading of answers.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hostdesk::net::upnp {

// Bytes of an answer datagram read; a longer one is cut.
inline constexpr std::size_t kSsdpDatagramMax = 2048;
inline constexpr std::string_view kSsdpGroup = "239.255.255.250";
inline constexpr unsigned short kSsdpPort = 1900;
inline constexpr std::string_view kSearchAll = "ssdp:all";
inline constexpr std::string_view kSearchIgd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The M-SEARCH datagram for one search target.
std::string msearch_datagram(std::string_view target);

// Header names (trimmed, ASCII lower case) to values (trimmed); the first
// kSsdpDatagramMax bytes, invalid UTF-8 replaced; lines without ':' are
// skipped and a later header replaces an earlier one.
using SsdpHeaders = std::map<std::string, std::string>;
SsdpHeaders parse_ssdp(std::string_view datagram);

// The LOCATION of an answer that names a gateway (its ST or its USN holds
// InternetGatewayDevice, WANIPConnection or WANPPPConnection); none for
// other answers and for gateway answers without a location.
std::optional<std::string> gateway_location(const SsdpHeaders& headers);

}  // namespace hostdesk::net::upnp
