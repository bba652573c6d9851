#pragma once
// The two address keepers the certificate task runs every 300 s: the main
// name (DuckDNS, or a DNS-over-HTTPS look-up of an own domain) and the LAN
// name. Every outcome goes to the status and the log; they never fail.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/runtime/runtime.h"
#include "tls/certificate.h"
#include "tls/config.h"

namespace hostdesk::tls {

platform::Task<void> keep_duckdns_address(TlsState& state, const CertificateJob& job,
                                          const PublicAddressSource& public_address, bool ipv6);

// Returns the LAN address to remember (the last one when nothing was sent
// or the update failed).
platform::Task<std::optional<boost::asio::ip::address_v4>> keep_duckdns_lan_address(
    TlsState& state, const CertificateJob& job, std::optional<boost::asio::ip::address_v4> last);

// An answer element's address: an object whose "data" is an IP address text.
std::optional<boost::asio::ip::address> doh_answer_ip(const nlohmann::json& element);

// The hint shown while an own domain has no public address.
std::string unresolved_hint(const std::string& domain);

// Whether the router's external address may be sent to DuckDNS: specified
// and, for IPv4, outside net::ip::is_nat_v4 (the double-NAT ranges).
bool is_public_router_address(const boost::asio::ip::address& a);

}  // namespace hostdesk::tls
