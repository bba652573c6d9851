// Forwarding passes against the real miniupnpd in the gateway namespace:
// with a public-looking WAN address in a third namespace it makes real
// mappings; with only a private address it refuses them.
#include <gtest/gtest.h>

#include "logging/app_log.h"
#include "net/upnp/port_forwarding.h"
#include "net/upnp/soap.h"
#include "support/upnp_gateways.h"

namespace hostdesk::net::upnp {
namespace {

using test::TestNamespaces;

struct Forwarder {
  test::IoThreads io;
  UpnpPortForwarding fwd;

  Forwarder() : fwd(options()) {}
  static PassOptions options() {
    PassOptions o;
    o.discovery = test::netns_discovery();
    return o;
  }
  orchestrator::UpnpStatus pass(orchestrator::WantedForwards wanted, bool recheck = false,
                                bool rediscover = false) {
    auto body = [&]() -> platform::Task<void> {
      auto guard = co_await fwd.pass_lock().lock();
      if (rediscover) fwd.forget_gateway();
      co_await fwd.reconcile(wanted, recheck);
    };
    io.run(body());
    return fwd.status();
  }
};

// The router's table as upnpc lists it, one "PORT->CLIENT:PORT 'DESCRIPTION'" per line.
std::string router_table(const TestNamespaces& ns, const std::string& location) {
  auto [rc, out] = test::run_in(ns.lan, {"upnpc", "-u", location, "-l"});
  std::string rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("->") != std::string::npos && line.find("TCP") != std::string::npos) rows += line + "\n";
  return rows;
}

bool logged(std::string_view text) {
  for (const auto& e : logging::app_log().snapshot())
    if (e.message.find(text) != std::string::npos) return true;
  return false;
}

orchestrator::UpnpMapping ok(std::uint16_t port, std::string label) {
  return {"TCP", port, std::move(label), "ok", std::nullopt};
}

TEST(UpnpNetns, MiniupnpdForwardsAreAddedCheckedLeftAloneAndRemoved) {
  HOSTDESK_IN_TEST_NAMESPACES(true);
  const auto ns = *test::test_namespaces();
  test::NetnsMiniupnpd router(ns, ns.wan_if);
  ASSERT_TRUE(router.ok()) << router.error();
  Forwarder f;

  auto s = f.pass({{"Syncplay", {"TCP", 22000}}});
  ASSERT_EQ(s.error, std::nullopt) << router.log();
  EXPECT_EQ(s.external_ip, "11.22.33.44");
  EXPECT_EQ(s.local_ip, "10.77.0.2");
  EXPECT_FALSE(s.double_nat);
  EXPECT_EQ(s.mappings, std::vector{ok(22000, "Syncplay")});
  const std::string location = *s.gateway;
  EXPECT_NE(router_table(ns, location).find("22000->10.77.0.2:22000 'CorvanithHostdesk'"), std::string::npos)
      << router_table(ns, location);

  // The periodic pass: discovered afresh, re-checked, left as it is.
  s = f.pass({{"Syncplay", {"TCP", 22000}}}, true, true);
  EXPECT_EQ(s.mappings, std::vector{ok(22000, "Syncplay")});

  // Another program's entry for this computer, and one for a second LAN address.
  ASSERT_EQ(test::run_in(ns.lan, {"ip", "addr", "add", "10.77.0.3/24", "dev", ns.lan_if}).first, 0);
  auto [rc1, out1] = test::run_in(
      ns.lan, {"upnpc", "-u", location, "-e", "OtherApp", "-a", "10.77.0.2", "22001", "22001", "TCP"});
  ASSERT_EQ(rc1, 0) << out1;
  auto [rc2, out2] = test::run_in(
      ns.lan, {"upnpc", "-u", location, "-e", "Foreign", "-a", "10.77.0.3", "22002", "22002", "TCP"});
  ASSERT_EQ(rc2, 0) << out2;
  const orchestrator::WantedForwards three = {
      {"Syncplay", {"TCP", 22000}}, {"Jellyfin HTTP", {"TCP", 22001}}, {"Plex", {"TCP", 22002}}};
  s = f.pass(three);
  ASSERT_EQ(s.mappings.size(), 3u);
  EXPECT_EQ(s.mappings[0], ok(22000, "Syncplay"));
  EXPECT_EQ(s.mappings[1],
            (orchestrator::UpnpMapping{"TCP", 22001, "Jellyfin HTTP", "manual", std::nullopt}));
  EXPECT_EQ(s.mappings[2], (orchestrator::UpnpMapping{
                               "TCP", 22002, "Plex", "error",
                               "external TCP 22002 is already forwarded to 10.77.0.3:22002 (\"Foreign\"); "
                               "remove that router mapping or pick another port"}));

  // Syncplay switched off: removed from the router.
  s = f.pass({{"Jellyfin HTTP", {"TCP", 22001}}, {"Plex", {"TCP", 22002}}});
  EXPECT_EQ(router_table(ns, location).find("22000->"), std::string::npos);

  // The shutdown pass: only this process's forwards go (none are left), the
  // others survive.
  ASSERT_TRUE(f.pass({}, false).mappings.empty());
  const std::string table = router_table(ns, location);
  EXPECT_NE(table.find("22001->10.77.0.2:22001 'OtherApp'"), std::string::npos) << table;
  EXPECT_NE(table.find("22002->10.77.0.3:22002 'Foreign'"), std::string::npos) << table;
}

TEST(UpnpNetns, MiniupnpdWithAPrivateWanAddressRefusesForwards) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test::test_namespaces();
  test::NetnsMiniupnpd router(ns, ns.gw_if);
  ASSERT_TRUE(router.ok()) << router.error();
  logging::app_log().clear();
  Forwarder f;
  const auto s = f.pass({{"Syncplay", {"TCP", 22000}}});
  EXPECT_EQ(s.external_ip, std::nullopt);
  EXPECT_TRUE(logged("router reported no usable external IP (\"\"); WAN may be down"));
  ASSERT_EQ(s.mappings.size(), 1u);
  EXPECT_EQ(s.mappings[0].state, "error");
  EXPECT_EQ(s.mappings[0].error, "UPnP SOAP fault AddPortMapping: ActionFailed (code 501)") << router.log();

  // No entry reads as none; deleting a missing entry succeeds.
  auto client = *platform::http::Client::create();
  const UpnpGateway gw = *f.fwd.state().gateway;
  auto entry = f.io.run(get_specific_port_mapping(*client, gw, 22000, Protocol::Tcp));
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_FALSE(*entry);
  EXPECT_TRUE(f.io.run(delete_port_mapping(*client, gw, 22000, Protocol::Tcp)));
}

}  // namespace
}  // namespace hostdesk::net::upnp
