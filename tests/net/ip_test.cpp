/*
 * Checks by tables which adapters count as virtual, which IPv4 addresses are listed, which one is
 * chosen as the local address, and which addresses count as public. Listing and choosing both work
 * on Adapter values, so most tests describe an invented machine, while one reads the interfaces of
 * the real one. The NAT ranges go through three functions in the ip, upnp and tls namespaces, so a
 * range changed in just one of them fails here. The tests share no state and can run in any order.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

#include "net/upnp/reconcile.h"
#include "tls/keepers.h"

namespace hostdesk::net::ip {
namespace {

namespace aip = boost::asio::ip;

// Throws on malformed text, so a mistyped address ends the test instead of being compared.
aip::address_v4 v4(const char* s) { return aip::make_address_v4(s); }

// Names are trimmed and compared without regard to ASCII case. Small differences count: "br0" is
// an ordinary bridge, but "br-1a2b" is virtual, and "wsl" is found in the middle of a name too.
TEST(VirtualAdapter, NamesFromTheLists) {
  struct Case {
    const char* name;
    bool is_virtual;
  };
  const Case cases[] = {
      {"eth0", false},
      {"enp3s0", false},
      {"wlp2s0", false},
      {"Ethernet", false},
      {"br0", false},
      {"docker0", true},
      {"tun0", true},
      {"wg0", true},
      {"br-1a2b", true},
      {"virbr0", true},
      {"lxcbr0", true},
      {"Tailscale", true},
      {"  VirtualBox Host-Only Network \t", true},
      {"Bluetooth Network Connection", true},
      {"vEthernet (WSL)", true},
      {"my wsl link", true},
      {"WSL", true},
      // Non-ASCII capitals are not folded, so "ÜTUN" does not start with "utun".
      {"\xC3\x9CTUN0", false},
      {"\xC2\xA0podman1", true},  // a no-break space is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_adapter(c.name), c.is_virtual) << c.name;
}

TEST(Interfaces, FilteringDropsLoopbackLinkLocalAndRepeats) {
  EXPECT_TRUE(filter_interfaces({{"lo", v4("127.0.0.1")}, {"eth0", v4("169.254.3.4")}, {"x", v4("0.0.0.0")}})
                  .empty());
  const auto out = filter_interfaces({{"eth0", v4("192.168.1.20")},
                                      {"lo", v4("127.0.0.1")},
                                      {"eth1", v4("192.168.1.20")},
                                      {"eth1", v4("10.0.0.2")},
                                      {"eth2", v4("8.8.4.4")}});
  const std::vector<Adapter> want = {
      {"eth0", v4("192.168.1.20")}, {"eth1", v4("10.0.0.2")}, {"eth2", v4("8.8.4.4")}};
  EXPECT_EQ(out, want);
}

TEST(Interfaces, RealListingHasNoLoopback) {
  // The result depends on the machine; with no network the list may be empty, and the test then
  // passes without a check.
  for (const auto& a : list_interfaces()) {
    EXPECT_NE(a.address.to_bytes()[0], 127) << a.name;
    EXPECT_FALSE(a.name.empty());
  }
}

// The address found by routing wins if it is usable, even if no adapter has it, as with
// 192.168.1.7. Otherwise the first private address in list order is taken: "pub" is passed over,
// and docker0 comes before eth0.
TEST(LocalIpv4, RouteFirstThenFirstPrivateAdapter) {
  const std::vector<Adapter> adapters = {
      {"pub", v4("203.0.113.5")}, {"docker0", v4("172.17.0.1")}, {"eth0", v4("192.168.1.20")}};
  EXPECT_EQ(choose_local_ipv4(aip::address(v4("192.168.1.7")), adapters), v4("192.168.1.7"));
  // A public routed address is kept as it is.
  EXPECT_EQ(choose_local_ipv4(aip::address(v4("203.0.113.5")), adapters), v4("203.0.113.5"));
  // Unspecified or loopback results fall back; the fallback ignores the virtual test.
  EXPECT_EQ(choose_local_ipv4(aip::address(v4("0.0.0.0")), adapters), v4("172.17.0.1"));
  EXPECT_EQ(choose_local_ipv4(aip::address(v4("127.0.0.1")), adapters), v4("172.17.0.1"));
  EXPECT_EQ(choose_local_ipv4(std::nullopt, {{"eth0", v4("192.168.1.20")}}), v4("192.168.1.20"));
  // No routed address and no private adapter leaves nothing to choose; a public adapter address is
  // not used as a substitute.
  EXPECT_EQ(choose_local_ipv4(std::nullopt, {{"pub", v4("203.0.113.5")}}), std::nullopt);
  // 172.32/16 is outside the private block.
  EXPECT_EQ(choose_local_ipv4(std::nullopt, {{"x", v4("172.32.0.1")}, {"y", v4("172.31.9.9")}}),
            v4("172.31.9.9"));
}

// The accepted block is 2000::/3, so 3fff::1 is in and 4000::1 is out. 2001:db8::/32 is cut out of
// it, while its neighbour 2001:db9::1 passes. An IPv4 address mapped into IPv6 is refused even if
// it is public itself.
TEST(PublicIpv6, OnlyGlobalUnicastOutsideDocumentation) {
  struct Case {
    const char* addr;
    bool global;
  };
  const Case cases[] = {{"2a01:4f8::1", true},     {"3fff::1", true},  {"2001:db8::1", false},
                        {"fd00::1", false},        {"fe80::1", false}, {"::1", false},
                        {"::ffff:8.8.8.8", false}, {"4000::1", false}, {"2001:db9::1", true}};
  for (const auto& c : cases) EXPECT_EQ(is_global_ipv6(aip::make_address_v6(c.addr)), c.global) << c.addr;
}

// One rule decides both the double-NAT warning and whether DuckDNS gets the
// router's address: the edges of each range, IPv6 and the unspecified forms.
TEST(NatRanges, DoubleNatAndPublicRouterAddressAgree) {
  const struct {
    const char* address;
    bool nat;
  } cases[] = {
      {"9.255.255.255", false},   {"10.0.0.0", true},         {"10.255.255.255", true},
      {"11.0.0.0", false},        {"100.63.255.255", false},  {"100.64.0.0", true},
      {"100.127.255.255", true},  {"100.128.0.0", false},     {"127.0.0.1", true},
      {"169.253.255.255", false}, {"169.254.0.1", true},      {"169.255.0.0", false},
      {"172.15.255.255", false},  {"172.16.0.0", true},       {"172.31.255.255", true},
      {"172.32.0.0", false},      {"192.167.255.255", false}, {"192.168.1.1", true},
      {"192.169.0.0", false},     {"203.0.113.7", false},     {"11.22.33.44", false},
  };
  for (const auto& c : cases) {
    const auto a = aip::make_address(c.address);
    EXPECT_EQ(is_nat_v4(a.to_v4()), c.nat) << c.address;
    EXPECT_EQ(upnp::is_double_nat(a), c.nat) << c.address;
    // The same flag reversed: a router address behind NAT must not be published, and one that is
    // not must be.
    EXPECT_EQ(tls::is_public_router_address(a), !c.nat) << c.address;
  }
  // IPv6 is never double NAT; only a specified address goes to DuckDNS.
  EXPECT_FALSE(upnp::is_double_nat(aip::make_address("2001:db8::1")));
  // The documentation address passes here although is_global_ipv6 refuses it: for IPv6 this
  // function asks only whether the address is specified.
  EXPECT_TRUE(tls::is_public_router_address(aip::make_address("2001:db8::1")));
  EXPECT_FALSE(tls::is_public_router_address(aip::make_address("0.0.0.0")));
  EXPECT_FALSE(tls::is_public_router_address(aip::make_address("::")));
}

TEST(LossyUtf8, ReplacesInvalidBytes) {
  EXPECT_EQ(lossy_utf8("eth0"), "eth0");
  EXPECT_EQ(lossy_utf8("\xC3\xA9t"), "\xC3\xA9t");
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte cut off at the end of the text gives one replacement character and is not dropped.
  EXPECT_EQ(lossy_utf8("\xC3"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace hostdesk::net::ip
