// Discovery inside network namespaces of the test's own (support/netns.h):
// the stand-in router program and the real miniupnpd answer in the gateway
// namespace; the search runs in the LAN namespace. Nothing leaves them.
#include <gtest/gtest.h>

#include "logging/app_log.h"
#include "net/upnp/discovery.h"
#include "support/igd_stand_in.h"
#include "support/upnp_gateways.h"
#include "support/wait_for.h"

namespace hostdesk::net::upnp {
namespace {

using test::NetnsStandIn;
using test::TestNamespaces;

// Runs one whole discovery on threads and a client made for this call, and blocks until it ends,
// so two calls in one test share no connections or cached answers. The result holds either the
// gateway or the error text that the tests compare word for word.
Result<UpnpGateway> discover(DiscoveryOptions o) {
  test::IoThreads io;
  // The description download runs on a blocking pool that posts back into
  // `io`; a pool of its own, joined before `io` goes, so that no pool thread
  // still holds one of io's strands when io is destroyed.
  test::IoThreads blocking(1);
  // The timeout here is the HTTP client's own. How long the search listens for answers is set in
  // the discovery options, so a test can shorten one without touching the other.
  platform::http::ClientConfig cfg;
  cfg.timeout = std::chrono::seconds(5);
  cfg.blocking_executor = blocking.executor();
  auto c = *platform::http::Client::create(cfg);
  // The client stays in this frame and run returns only once the search is over, so the client
  // outlives the coroutine that uses it.
  return io.run(discover_gateway(*c, std::move(o)));
}

// The LAN adapter as discovery's error texts list it, name first and address in brackets. The
// address is the LAN namespace's end of the link, the same one that found gateways report as
// local_address.
std::string tried(const TestNamespaces& ns) { return ns.lan_if + " (10.77.0.2)"; }

// The plain success path. Besides the returned fields it checks the traffic seen from the router's
// side, which the result alone cannot show: what was sent, from where, and how often the
// description was fetched.
TEST(UpnpNetns, DiscoveryFindsTheStandInWithTwoSearchesAndOneDownload) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test::test_namespaces();
  NetnsStandIn gw(ns, HOSTDESK_IGD_GATEWAY_PATH);
  ASSERT_TRUE(gw.ok());
  auto found = discover(test::netns_discovery());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->description_url, gw.location());
  std::string control = gw.location();
  control.replace(control.rfind('/'), std::string::npos, "/ctl/IPConn");
  EXPECT_EQ(found->control_url, control);
  EXPECT_EQ(found->service_type, test::IgdStandIn::kWanIp);
  EXPECT_EQ(found->local_address.to_string(), "10.77.0.2");

  // Both searches, byte for byte, from the LAN address; four answers each,
  // all for one LOCATION: one description download.
  // The stand-in may still be answering the first search when the gateway is found.
  nlohmann::json seen;
  ASSERT_TRUE(test::wait_for([&] {
    seen = gw.get("/control/msearch");
    return seen.size() >= 2;
  }));
  // The wait is satisfied by two or more searches; this line then rejects a third that has already
  // been recorded. It must be an ASSERT because the lines below index the first two entries.
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  EXPECT_EQ(seen[0]["from"], "10.77.0.2");
  EXPECT_EQ(seen[0]["bytes"],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: ssdp:all\r\n\r\n");
  EXPECT_EQ(seen[1]["bytes"],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  // The answers repeat one LOCATION, so a count above 1 would mean that copies are no longer
  // merged before the download.
  EXPECT_EQ(gw.get("/control/state")["description_fetches"], 1);
}

TEST(UpnpNetns, RoutersThatCannotBeUsed) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test::test_namespaces();
  NetnsStandIn gw(ns, HOSTDESK_IGD_GATEWAY_PATH);
  ASSERT_TRUE(gw.ok());
  const std::string loc = gw.location();
  const auto colon = loc.rfind(':');
  const std::string port = loc.substr(colon + 1, loc.find('/', colon) - colon - 1);
  // The bracket stays open here; each case that uses this prefix adds its reason and, where the
  // whole reason is known, the closing bracket.
  const std::string rejected = "no usable UPnP gateway (last: " + loc + ": ";
  const std::string ip(test::IgdStandIn::kWanIp);
  struct Case {
    std::string name;
    nlohmann::json description;        // null: the built one
    std::vector<std::string> replies;  // empty: the usual answers
    // The expected text without the list of adapters for rejected routers, or only its beginning
    // when it ends in ": ". The check at the end of the loop tells the forms apart by these
    // endings and beginnings, so a new case has to keep to them.
    std::string error;
  };
  // Builds a gateway answer with a literal LOCATION, so that it can name a host other than the one
  // the datagram comes from.
  const auto answer_at = [](const std::string& location) {
    return "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
           location + "\r\n\r\n";
  };
  // The sizes are chosen to pass a limit clearly: 300 KiB of spaces is 307200 bytes against the
  // 262144 allowed, and the 2100 padding characters alone exceed 2048, so the LOCATION behind them
  // is cut off. That answer then names no place to fetch from and counts as no answer, not as a
  // rejected router.
  const std::vector<Case> cases = {
      {"description 404", {{"status", 404}, {"body", ""}}, {}, rejected + "description HTTP 404 Not Found)"},
      {"not XML", {{"status", 200}, {"body", "<html>"}}, {}, rejected + "bad XML: "},
      {"300 KiB description",
       {{"status", 200}, {"body", "<root>" + std::string(300 * 1024, ' ') + "</root>"}},
       {},
       rejected + "description read failed: body larger than 256 KiB)"},
      {"control URL on another host",
       {{"status", 200},
        {"body", test::IgdStandIn::description({{ip, "http://10.77.0.9:" + port + "/ctl/IPConn"}})}},
       {},
       rejected + "controlURL host 10.77.0.9 is not the description's host 10.77.0.1)"},
      {"LOCATION naming another host",
       nullptr,
       {answer_at("http://127.0.0.1:" + port + "/rootDesc.xml")},
       "no usable UPnP gateway (last: http://127.0.0.1:" + port +
           "/rootDesc.xml: LOCATION host 127.0.0.1 is not the answering address 10.77.0.1)"},
      {"the LOCATION only past the 2048 bytes a datagram is cut to",
       nullptr,
       {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nX-Pad: " +
        std::string(2100, 'a') + "\r\nLOCATION: {LOCATION}\r\n\r\n"},
       "no UPnP router answered within 1s (is UPnP enabled on the router?); adapters tried: " + tried(ns)},
      {"only a media renderer answers",
       nullptr,
       {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nLOCATION: {LOCATION}\r\n\r\n"},
       "no UPnP router answered within 1s (is UPnP enabled on the router?); adapters tried: " + tried(ns)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.post("/control/config", {{"description", c.description}});
    gw.post("/control/ssdp", {{"replies", c.replies.empty() ? test::SsdpStandIn::igd_replies() : c.replies}});
    // The window of 1000 ms is what the expected texts print as "within 1s"; changing it here
    // means changing those texts too.
    auto found = discover(test::netns_discovery(std::chrono::milliseconds(1000)));
    ASSERT_FALSE(found);
    // Three forms of comparison. An error ending in ": " continues with the XML parser's own
    // words, so only its start and its tail are fixed. A "no usable" error gets the adapter list
    // appended here, and the remaining texts already contain it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(found.error().starts_with(c.error)) << found.error();
      EXPECT_TRUE(found.error().ends_with("); adapters tried: " + tried(ns))) << found.error();
    } else if (c.error.starts_with("no usable")) {
      EXPECT_EQ(found.error(), c.error + "; adapters tried: " + tried(ns));
    } else {
      EXPECT_EQ(found.error(), c.error);
    }
  }
}

TEST(UpnpNetns, NobodyAnswersAndAnAdapterThatCannotBind) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test::test_namespaces();
  // The log is shared by the whole process, so it is emptied first; otherwise a warning from an
  // earlier test could satisfy the check below.
  logging::app_log().clear();
  DiscoveryOptions o;  // the whole 5 s window
  o.adapters = [&] {
    std::vector<DiscoveryAdapter> list = {{"ghost0", boost::asio::ip::make_address_v4("10.99.0.5"), 24}};
    for (auto& a : system_adapters()) list.push_back(a);
    return list;
  };
  auto found = discover(o);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(),
            "no UPnP router answered within 5s (is UPnP enabled on the router?); adapters tried: "
            "ghost0 (10.99.0.5), " +
                tried(ns));
  bool warned = false;
  // Both texts have to occur in the same entry, so a warning about some other adapter does not
  // count.
  for (const auto& e : logging::app_log().snapshot())
    warned = warned || (e.message.find("SSDP socket failed on adapter") != std::string::npos &&
                        e.message.find("ghost0") != std::string::npos);
  EXPECT_TRUE(warned);
}

// Two discoveries against one running router: the first has nothing to search from, the second has
// one broken and one working adapter. The same options object serves both, since discover takes
// its own copy.
TEST(UpnpNetns, AdaptersThatCannotSearch) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test::test_namespaces();
  NetnsStandIn gw(ns, HOSTDESK_IGD_GATEWAY_PATH);
  ASSERT_TRUE(gw.ok());
  // No adapter at all: the error at once, and no search is sent.
  auto o = test::netns_discovery();
  o.adapters = [] { return std::vector<DiscoveryAdapter>{}; };
  auto none = discover(o);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no LAN IPv4 adapter found for UPnP discovery");

  // An adapter that cannot bind is warned about; the search goes on from
  // the other, which finds the router.
  logging::app_log().clear();
  o.adapters = [] {
    std::vector<DiscoveryAdapter> list = {{"ghost0", boost::asio::ip::make_address_v4("10.99.0.5"), 24}};
    for (auto& a : system_adapters()) list.push_back(a);
    return list;
  };
  auto found = discover(o);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->local_address.to_string(), "10.77.0.2");
  bool warned = false;
  for (const auto& e : logging::app_log().snapshot())
    warned = warned || (e.message.find("SSDP socket failed on adapter") != std::string::npos &&
                        e.message.find("ghost0") != std::string::npos);
  EXPECT_TRUE(warned);
  // The stand-in saw the two searches of the second discovery only.
  nlohmann::json seen;
  ASSERT_TRUE(test::wait_for([&] {
    seen = gw.get("/control/msearch");
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen.size(), 2u) << seen.dump();
}

// Answers that all differ cannot be merged, so only a limit on distinct ones keeps a noisy network
// from causing a download for each.
TEST(UpnpNetns, AFloodOfDistinctLocationsIsBounded) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test::test_namespaces();
  NetnsStandIn gw(ns, HOSTDESK_IGD_GATEWAY_PATH);
  ASSERT_TRUE(gw.ok());
  // With a 404 for the description no candidate can succeed, so the search does not end early with
  // a gateway and has to work through the flood.
  gw.post("/control/config", {{"description", {{"status", 404}, {"body", ""}}}});
  std::vector<std::string> replies;
  // The number in the query makes each LOCATION a different string, from n=0 to n=299, which is 44
  // more than the 256 downloads allowed below.
  for (int i = 0; i < 300; ++i)
    replies.push_back(
        "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: "
        "{LOCATION}?n=" +
        std::to_string(i) + "\r\n\r\n");
  gw.post("/control/ssdp", {{"replies", replies}});  // 300 answers to each search
  logging::app_log().clear();
  auto found = discover(test::netns_discovery(std::chrono::milliseconds(3000)));
  ASSERT_FALSE(found);
  std::size_t dropped_lines = 0;
  for (const auto& e : logging::app_log().snapshot())
    if (e.message.find("SSDP answers dropped") != std::string::npos) ++dropped_lines;
  // One line stands for all dropped answers of the discovery, even though both searches bring more
  // than the limit; a line per answer would flood the log in turn.
  EXPECT_EQ(dropped_lines, 1u);
  // An upper bound and not an exact count, because UDP may lose answers and the window may close
  // before every candidate has been tried.
  EXPECT_LE(gw.get("/control/state")["description_fetches"].get<int>(), 256);
}

// The counterpart of the flood: the limit applies to distinct answers, so repeating one of them
// must not use up the room that the real router needs.
TEST(UpnpNetns, CopiesOfOneUselessAnswerDoNotHideTheRouter) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test::test_namespaces();
  NetnsStandIn gw(ns, HOSTDESK_IGD_GATEWAY_PATH);
  ASSERT_TRUE(gw.ok());
  // 300 copies of an answer whose description is missing (more than the
  // bound of distinct answers), sent before the router's own answers.
  std::string useless = gw.location();
  useless.replace(useless.rfind('/'), std::string::npos, "/missing.xml");
  std::vector<std::string> replies(
      300, "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
               useless + "\r\n\r\n");
  // The usable answers go last on purpose. If copies counted towards the limit, it would be
  // reached before these arrive and the router would be lost.
  for (const auto& r : test::SsdpStandIn::igd_replies()) replies.push_back(r);
  gw.post("/control/ssdp", {{"replies", replies}});
  logging::app_log().clear();
  auto found = discover(test::netns_discovery(std::chrono::milliseconds(3000)));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->description_url, gw.location());
  std::size_t rejected = 0, dropped = 0;
  for (const auto& e : logging::app_log().snapshot()) {
    // Each comparison adds 0 or 1, so these count matching log entries.
    rejected += e.message.find("UPnP gateway rejected") != std::string::npos;
    dropped += e.message.find("SSDP answers dropped") != std::string::npos;
  }
  // The copies were one answer: one download, one rejection, nothing dropped.
  EXPECT_EQ(rejected, 1u);
  EXPECT_EQ(dropped, 0u);
}

// The same merging against a real daemon. It keeps no fetch counter to ask for, so the downloads
// are counted in its log instead.
TEST(UpnpNetns, MiniupnpdIsFoundOnceForItsThirteenAnswers) {
  HOSTDESK_IN_TEST_NAMESPACES(false);
  const auto ns = *test::test_namespaces();
  // The gateway's own interface is passed as the WAN side, with no public address behind it.
  // Discovery only reads the description, so that is enough to be found.
  test::NetnsMiniupnpd router(ns, ns.gw_if);
  ASSERT_TRUE(router.ok()) << router.error();
  auto found = discover(test::netns_discovery());
  ASSERT_TRUE(found) << found.error() << "\n" << router.log();
  // Only the ends of the URL are compared, which leaves the daemon's port open.
  EXPECT_TRUE(found->description_url.starts_with("http://10.77.0.1:")) << found->description_url;
  EXPECT_TRUE(found->description_url.ends_with("/rootDesc.xml"));
  EXPECT_TRUE(found->control_url.ends_with("/ctl/IPConn")) << found->control_url;
  EXPECT_EQ(found->service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
  EXPECT_EQ(found->local_address.to_string(), "10.77.0.2");
  std::size_t downloads = 0;
  const std::string log = router.log();
  // The search resumes one character past the last hit; starting at the hit itself would find it
  // again forever.
  for (auto pos = log.find("GET /rootDesc.xml"); pos != std::string::npos;
       pos = log.find("GET /rootDesc.xml", pos + 1))
    ++downloads;
  EXPECT_EQ(downloads, 1u) << log;
}

}  // namespace
}  // namespace hostdesk::net::upnp
