// The program's three forwarding passes through App with the real port
// forwarding, in network namespaces of the test's own with the stand-in
// router in the gateway namespace: after an apply, the 600 s renewal (which
// discovers the router afresh) and the shutdown's removal.
#include "app_fixture.h"
#include "net/upnp/port_forwarding.h"
#include "support/upnp_gateways.h"
#include "support/wait_for.h"
#include "test_services.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;

class UpnpPassesNetns : public AppFixture {};

TEST_F(UpnpPassesNetns, AfterAnApplyOnRenewalAndAtShutdown) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test_namespaces();
  NetnsStandIn gw(ns, HOSTDESK_IGD_GATEWAY_PATH);
  ASSERT_TRUE(gw.ok());
  net::upnp::PassOptions pass;
  pass.discovery = netns_discovery();
  auto fwd = std::make_shared<net::upnp::UpnpPortForwarding>(pass);
  auto o = options();
  o.clock = &clock_;
  o.upnp = fwd;
  o.start_server = [this](std::uint16_t port, syncplay::RoomConfig, const orchestrator::ServerStartContext&)
      -> Result<std::unique_ptr<orchestrator::RunningServer>> {
    return std::unique_ptr<orchestrator::RunningServer>(std::make_unique<RoomOnlyServer>(port, clock_));
  };
  auto app = make_app(std::move(o));
  spawn(app->startup_task(600s));
  // The start-up apply and the interval's immediate first tick come first;
  // with nothing wanted yet that tick skips its pass. A settings change that
  // overtook it would make that tick forget the router and discover it again.
  ASSERT_TRUE(wait_for([&] { return changes_.load() >= 2; }, 20s));

  auto s = app->settings();
  s.syncplay.enabled = true;
  s.syncplay.upnp = true;
  ASSERT_TRUE(run(app->update_settings(s)));
  ASSERT_TRUE(wait_for([&] { return !app->upnp_status().mappings.empty(); }, 20s));
  auto status = app->upnp_status();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.gateway, gw.location());
  EXPECT_EQ(status.mappings,
            (std::vector<orchestrator::UpnpMapping>{{"TCP", 8999, "Syncplay", "ok", std::nullopt}}));
  const auto entries = gw.get("/control/entries");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["client"], "10.77.0.2");
  EXPECT_EQ(gw.get("/control/msearch").size(), 2u);

  // 600 s on: the gateway is forgotten, found again, and the forward re-checked.
  const auto soap_before = gw.get("/control/log").size();
  for (int i = 0; i < 601; ++i) clock_.advance(1s);
  ASSERT_TRUE(wait_for([&] { return gw.get("/control/msearch").size() == 4; }, 20s));
  ASSERT_TRUE(wait_for(
      [&] {
        const auto log = gw.get("/control/log");
        return log.size() >= soap_before + 2 && log.back()["action"] == "GetSpecificPortMappingEntry";
      },
      20s));
  EXPECT_EQ(app->upnp_status().mappings[0].state, "ok");

  // The shutdown removes it.
  run(app->shutdown({}, {}));
  EXPECT_TRUE(gw.get("/control/entries").empty());
  EXPECT_FALSE(app->upnp_status().active);
}

}  // namespace
}  // namespace hostdesk::test
