// Opening the port, the wording of bind failures, the announced LAN
// addresses and descriptor, and the small address helpers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>

#include "syncplay/server/server.h"
#include "tls/certificate.h"

namespace hostdesk::syncplay {
namespace {

namespace aip = boost::asio::ip;
using boost::system::error_code;

// Uses the system category, so value() and message() behave as they do for an error from a real
// socket call.
error_code sys(int e) { return {e, boost::system::system_category()}; }

// A port in use gets its own advice for the user; the other errors share one sentence that differs
// in message, number and kind.
TEST(BindError, TextsForTheUser) {
  const auto in_use = describe_bind_error(8999, sys(EADDRINUSE));
  EXPECT_TRUE(in_use.starts_with(
      "EADDRINUSE: Syncplay port 8999 is already in use. Voice uses this same port, so "
      "there is no extra voice port to open. Stop the other program or pick another port. ("))
      << in_use;
  // The system's message text varies between platforms, so it is looked up rather than written
  // out.
  EXPECT_NE(in_use.find(sys(EADDRINUSE).message()), std::string::npos);
  EXPECT_TRUE(in_use.ends_with(")"));

  struct Case {
    int err;
    const char* kind;
  };
  // EACCES and EPERM share one kind. EHWPOISON stands for the codes without a kind of their own,
  // which fall back to "Uncategorized".
  for (const Case& c : {Case{EACCES, "PermissionDenied"}, Case{EPERM, "PermissionDenied"},
                        Case{EADDRNOTAVAIL, "AddrNotAvailable"}, Case{EINVAL, "InvalidInput"},
                        Case{EMFILE, "TooManyOpenFiles"}, Case{EHWPOISON, "Uncategorized"}}) {
    const auto text = describe_bind_error(1024, sys(c.err));
    EXPECT_EQ(text, "failed to bind Syncplay port 1024: " + sys(c.err).message() + " (os error " +
                        std::to_string(c.err) + ") (kind " + c.kind +
                        "). Voice uses this same port; no extra voice port is opened.");
  }
}

TEST(Bind, DualStackIPv4FallbackAndPortInUse) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one. The
  // number is read back for the second attempt.
  auto dual = bind_dual_stack(io.get_executor(), 0);
  ASSERT_TRUE(dual) << dual.error().message();
  const auto port = dual->local_endpoint().port();
  EXPECT_TRUE(dual->local_endpoint().address().is_v6());
  // The same port again is taken, in both families.
  auto again = bind_dual_stack(io.get_executor(), port);
  ASSERT_FALSE(again);
  // The first acceptor is still in scope and holds the port. The error has to arrive as EADDRINUSE
  // itself, because describe_bind_error picks its wording by that code.
  EXPECT_EQ(again.error().value(), EADDRINUSE);
  EXPECT_TRUE(describe_bind_error(port, again.error())
                  .starts_with("EADDRINUSE: Syncplay port " + std::to_string(port)));

  auto v4 = bind_dual_stack(io.get_executor(), 0, false);
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->local_endpoint().address().is_v4());
  EXPECT_TRUE(v4->local_endpoint().address().is_unspecified());
}

TEST(LanAddresses, PreferredAddressAdaptersAndIPv6) {
  using net::ip::Adapter;
  const auto v4 = [](const char* s) { return aip::make_address_v4(s); };
  struct Case {
    const char* name;
    LanSources src;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"preferred first, private adapters after, no repeats",
       {{{"eth0", v4("192.168.1.20")}, {"eth1", v4("10.0.0.5")}, {"eth2", v4("10.0.0.5")}},
        v4("192.168.1.20"),
        {}},
       {"192.168.1.20:8999", "10.0.0.5:8999"}},
      {"public preferred address stays, public adapters do not",
       {{{"eth0", v4("203.0.113.9")}, {"eth1", v4("172.16.4.4")}}, v4("203.0.113.9"), {}},
       {"203.0.113.9:8999", "172.16.4.4:8999"}},
      {"preferred on a virtual adapter is left out",
       {{{"tailscale0", v4("100.64.0.2")}, {"docker0", v4("172.17.0.1")}}, v4("100.64.0.2"), {}},
       {}},
      {"only the IPv6 entry",
       {{{"wg0", v4("10.8.0.2")}}, v4("10.8.0.2"), aip::make_address_v6("2a01:4f8::1")},
       {"[2a01:4f8::1]:8999"}},
      {"no preferred address", {{{"enp3s0", v4("192.168.0.3")}}, std::nullopt, {}}, {"192.168.0.3:8999"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lan_addresses_from(c.src, 8999), c.want) << c.name;
}

// Builds a cell holding a certificate of which only the host and the names matter to these tests.
std::shared_ptr<tls::CertificateCell> cell_with(std::string host, std::vector<std::string> names) {
  auto cell = std::make_shared<tls::CertificateCell>();
  tls::ParsedCertificate p;
  p.host = std::move(host);
  p.names = std::move(names);
  cell->replace(std::make_shared<tls::InstalledCertificate>(p, "f", nullptr, false));
  return cell;
}

TEST(LanInfo, FromTheCertificateInUse) {
  const std::vector<std::string> lan = {"192.168.1.20:8999"};
  // No cell and a cell without a certificate give the same result: no descriptor, even though LAN
  // addresses are known.
  EXPECT_EQ(build_lan_info(nullptr, lan), std::nullopt);
  EXPECT_EQ(build_lan_info(std::make_shared<tls::CertificateCell>().get(), lan), std::nullopt);
  // The temporary shared_ptr lives until the end of this statement, so the raw pointer is valid
  // for the call and no longer.
  auto same = build_lan_info(cell_with("me.duckdns.org", {"me.duckdns.org", "ME.DUCKDNS.ORG"}).get(), lan);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "me.duckdns.org");
  EXPECT_EQ(same->lan, lan);
  // Names are compared with the host regardless of case, so the capitalised copy does not count as
  // a second name.
  EXPECT_EQ(same->lan_name, std::nullopt);
  auto two = build_lan_info(
      cell_with("me.duckdns.org", {"me.duckdns.org", "me-lan.duckdns.org", "x.org"}).get(), lan);
  ASSERT_TRUE(two);
  // Two names differ from the host here; the LAN name is me-lan.duckdns.org and not x.org.
  EXPECT_EQ(two->lan_name, "me-lan.duckdns.org");
}

TEST(Addresses, CanonicalPeerTextAndClock) {
  // An IPv4 client on a dual-stack socket appears as an IPv4-mapped IPv6 address. Folding it to
  // plain IPv4 gives one peer a single form; the port is kept.
  const aip::tcp::endpoint mapped(aip::make_address("::ffff:192.168.1.7"), 5000);
  EXPECT_EQ(canonical_peer(mapped), aip::tcp::endpoint(aip::make_address("192.168.1.7"), 5000));
  EXPECT_EQ(peer_text(canonical_peer(mapped)), "192.168.1.7:5000");
  const aip::tcp::endpoint v6(aip::make_address("2001:db8::1"), 80);
  EXPECT_EQ(canonical_peer(v6), v6);
  EXPECT_EQ(peer_text(v6), "[2001:db8::1]:80");

  // The last 250,000,000 nanoseconds must survive as .25, so the conversion may not cut to whole
  // seconds.
  platform::ManualClock clock(platform::WallTime(std::chrono::nanoseconds(1'700'000'000'250'000'000)));
  EXPECT_DOUBLE_EQ(now_secs(clock), 1'700'000'000.25);
  // A wall clock set before 1970 gives 0.0 rather than a negative time.
  clock.set_wall(platform::WallTime(std::chrono::seconds(-5)));
  EXPECT_EQ(now_secs(clock), 0.0);
}

}  // namespace
}  // namespace hostdesk::syncplay
