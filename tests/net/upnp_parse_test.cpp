// Readers of router answers without a network: SSDP datagrams, device
// descriptions, control-URL joins and the origin rules of answers.
#include <gtest/gtest.h>

#include "net/upnp/description.h"
#include "net/upnp/discovery.h"
#include "net/upnp/ssdp.h"
#include "net/upnp/url.h"
#include "support/igd_stand_in.h"

namespace hostdesk::net::upnp {
namespace {

using test::IgdStandIn;

// Runs each datagram through parse_ssdp and then gateway_location, the two steps that decide
// whether an answer is worth a download. An empty optional means that the answer is passed over,
// not that reading it failed.
TEST(UpnpSsdp, WhichAnswersNameAGateway) {
  struct Case {
    std::string name;
    std::string datagram;
    std::optional<std::string> location;
  };
  const std::string loc = "http://192.168.1.1:5000/rootDesc.xml";
  // Either ST or USN may name the gateway, and the device name is compared with its case although
  // header names are not. With repeated headers the last one counts: "LOCATION: a" gives way to
  // the full URL after it. A missing final line break does no harm, but a LOCATION behind 2100
  // padding bytes is past the 2048 that are read.
  const std::vector<Case> cases = {
      {"IGD by ST",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " + loc +
           "\r\n\r\n",
       loc},
      {"root device whose USN names the WAN service",
       "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: "
       "uuid:x::urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
       "Location:  " +
           loc + "  \r\n\r\n",
       loc},
      {"USN only",
       "HTTP/1.1 200 OK\r\nUSN: uuid:x::urn:schemas-upnp-org:service:WANIPConnection:1\r\nlocation: " + loc,
       loc},
      {"media renderer",
       "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nLOCATION: " + loc,
       std::nullopt},
      {"no location", "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n\r\n",
       std::nullopt},
      {"case-sensitive names", "ST: internetgatewaydevice\r\nLOCATION: " + loc, std::nullopt},
      {"later header wins, bare LF lines",
       "ST: x\nST: WANPPPConnection\nLOCATION: a\nLOCATION: " + loc + "\n", loc},
      {"cut at 2048 bytes",
       "ST: InternetGatewayDevice\r\nX: " + std::string(2100, 'a') + "\r\nLOCATION: " + loc, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gateway_location(parse_ssdp(c.datagram)), c.location);
  }
  // Invalid UTF-8 is replaced; header names are lower-cased and trimmed.
  const auto h = parse_ssdp(
      " Server \t: a\xff"
      "b\r\n");
  // The single byte FF is not UTF-8 and becomes U+FFFD, the three bytes EF BF BD. The literals are
  // split before the "b" because it would otherwise be read as a further hex digit of the escape.
  EXPECT_EQ(h.at("server"),
            "a\xEF\xBF\xBD"
            "b");
}

// Compared as a whole because routers read the raw bytes: the line ends, the quotes around
// ssdp:discover and the empty line at the end all belong to the request.
TEST(UpnpSsdp, SearchDatagramsAreExact) {
  EXPECT_EQ(msearch_datagram(kSearchAll),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: "
            "ssdp:all\r\n\r\n");
}

// Reads descriptions down to one control URL and service type, or an error. The host check applies
// to the URL after joining, so a relative path is caught too when URLBase points elsewhere.
TEST(UpnpDescription, ServicesBasesAndHosts) {
  // The port differs from the 5000 used in the URLBase case, so the expected URL shows which of
  // the two was the base.
  const std::string loc = "http://192.168.1.1:49152/desc.xml";
  const std::string ip(IgdStandIn::kWanIp), ppp(IgdStandIn::kWanPpp);
  struct Case {
    std::string name;
    std::string body;
    Result<DescribedService> want;
  };
  const std::vector<Case> cases = {
      {"relative control URL on the LOCATION's host and port",
       IgdStandIn::description({{ip, "/upnp/control/WANIPConn1"}}),
       DescribedService{"http://192.168.1.1:49152/upnp/control/WANIPConn1", ip}},
      {"URLBase with another port wins",
       IgdStandIn::description({{ip, "ctl"}}, " http://192.168.1.1:5000/base/ "),
       DescribedService{"http://192.168.1.1:5000/base/ctl", ip}},
      {"WANPPP first, WANIP later", IgdStandIn::description({{ppp, "/ppp"}, {ip, "/ip"}}),
       DescribedService{"http://192.168.1.1:49152/ip", ip}},
      {"WANPPP alone", IgdStandIn::description({{ppp, "/ppp"}}),
       DescribedService{"http://192.168.1.1:49152/ppp", ppp}},
      {"absolute control URL on another host", IgdStandIn::description({{ip, "http://10.0.0.9:80/ctl"}}),
       fail("controlURL host 10.0.0.9 is not the description's host 192.168.1.1")},
      {"URLBase on another host", IgdStandIn::description({{ip, "/ctl"}}, "http://127.0.0.1:8080/"),
       fail("controlURL host 127.0.0.1 is not the description's host 192.168.1.1")},
      {"no WAN service",
       IgdStandIn::description({{"urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"}}),
       fail("no WANIPConnection/WANPPPConnection service in description")},
      {"service without controlURL",
       "<root><device><service><serviceType>" + ip + "</serviceType></service></device></root>",
       fail("no WANIPConnection/WANPPPConnection service in description")},
      {"bad control URL", IgdStandIn::description({{ip, "http://[bad"}}),
       fail("bad controlURL http://[bad (base http://192.168.1.1:49152/desc.xml): Bad IPv6 address")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_description(c.body, loc), c.want);
  }
  // Only the fixed start is compared, since the rest is the XML parser's own wording.
  EXPECT_TRUE(read_description("\xEF\xBB\xBF<html>", loc).error().starts_with("bad XML: "));
}

// Two rules on where an answer may lead: its LOCATION must name the address that sent it, and that
// address must lie in the subnet of the adapter that heard it.
TEST(UpnpDiscoveryRules, AnswersAreFollowedOnlyToTheirSender) {
  const auto a = [](const char* s) { return boost::asio::ip::make_address_v4(s); };
  struct Case {
    std::string name;
    // In order: the LOCATION, the adapter's name, address and prefix length, and the sender's
    // address.
    SsdpAnswer answer;
    Result<void> want;
  };
  const std::vector<Case> cases = {
      {"sender's own LOCATION",
       {"http://192.168.1.1:5000/d.xml", "eth0", a("192.168.1.20"), 24, a("192.168.1.1")},
       {}},
      {"LOCATION naming another host",
       {"http://127.0.0.1:5000/d.xml", "eth0", a("192.168.1.20"), 24, a("192.168.1.1")},
       fail("LOCATION host 127.0.0.1 is not the answering address 192.168.1.1")},
      {"LOCATION by name",
       {"http://router.lan/d.xml", "eth0", a("192.168.1.20"), 24, a("192.168.1.1")},
       fail("LOCATION host router.lan is not the answering address 192.168.1.1")},
      {"sender off the adapter's subnet",
       {"http://10.9.9.9/d.xml", "eth0", a("192.168.1.20"), 24, a("10.9.9.9")},
       fail("answering address 10.9.9.9 is outside the subnet of eth0 (192.168.1.20/24)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_answer_origin(c.answer), c.want);
  }
}

}  // namespace
}  // namespace hostdesk::net::upnp
