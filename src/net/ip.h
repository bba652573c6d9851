#pragma once
// Which addresses this computer has. Stateless, synchronous and quiet: only
// local system calls (the adapter list, a UDP socket that is connected to
// pick a route but never written to). Safe from any thread.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostdesk::net::ip {

struct Adapter {
  std::string name;  // the system's interface name (invalid UTF-8 replaced)
  boost::asio::ip::address_v4 address;

  bool operator==(const Adapter&) const = default;
};

// IPv4 adapter addresses in the system's order, one entry per address, without
// 0.0.0.0, 127/8 and 169.254/16; an address already listed under another
// adapter is skipped. Empty when the system cannot be asked.
std::vector<Adapter> list_interfaces();

// The filtering rules of list_interfaces over a given raw listing (testable
// without the machine's adapters).
std::vector<Adapter> filter_interfaces(const std::vector<Adapter>& raw);

// True for names of virtual, VPN, tunnel, container and Bluetooth adapters.
bool is_virtual_adapter(std::string_view name);

// True for 10/8, 172.16/12 and 192.168/16.
bool is_private_v4(const boost::asio::ip::address_v4& a);

// True for the IPv4 space a router's external address can hold behind
// another NAT: private (10/8, 172.16/12, 192.168/16), loopback (127/8),
// link-local (169.254/16) and carrier-grade NAT (100.64/10). The one rule of
// the double-NAT warning and of the address sent to DuckDNS.
bool is_nat_v4(const boost::asio::ip::address_v4& a);

// The address this machine would use towards the internet, else the first
// private adapter address; absent when neither gives one.
std::optional<boost::asio::ip::address_v4> local_ipv4();

// The choice of local_ipv4 from a routed address (if the probe gave one) and
// the adapter list.
std::optional<boost::asio::ip::address_v4> choose_local_ipv4(
    const std::optional<boost::asio::ip::address>& routed, const std::vector<Adapter>& adapters);

// This machine's global IPv6 address (2000::/3 outside 2001:db8::/32), or absent.
std::optional<boost::asio::ip::address_v6> public_ipv6();

// True when the address qualifies as a public IPv6 address for public_ipv6.
bool is_global_ipv6(const boost::asio::ip::address_v6& a);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace hostdesk::net::ip
