// SOAP actions against the stand-in router on 127.0.0.1, over the real HTTP
// client: answers of every shape a router sends, and the request itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/upnp/soap.h"
#include "net/upnp/xml.h"
#include "support/igd_stand_in.h"

namespace hostdesk::net::upnp {
namespace {

using test::IgdStandIn;

// Puts `inner` into the body without escaping, so a case can pass broken bytes or stray elements.
// Only the prefix `s` is declared; other prefixes need their own declaration, or test how a
// missing one is handled.
std::string envelope(std::string_view inner) {
  return std::string(
             "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
             "<s:Body>") +
         std::string(inner) + "</s:Body></s:Envelope>";
}

// The code is text, not a number, so that values such as "abc" or "+718" can be sent.
std::string fault_with_code(std::string_view code, std::string_view desc = "NoSuchEntryInArray") {
  return envelope(
      std::string("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                  "<UPnPError><errorCode>") +
      std::string(code) + "</errorCode><errorDescription>" + std::string(desc) +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

// Calls the SOAP functions directly, without a pass in between, so a test sees the result or error
// of a single request. `igd_` is built from `io_` and has to be declared after it.
class UpnpSoapTest : public ::testing::Test {
 protected:
  UpnpSoapTest() {
    platform::http::ClientConfig cfg;
    // A scripted hang ends after this time as a failed request.
    cfg.timeout = std::chrono::milliseconds(1500);
    client_ = *platform::http::Client::create(cfg);
    gw_ = {igd_.location(), igd_.control_url(), std::string(IgdStandIn::kWanIp),
           boost::asio::ip::make_address_v4("192.168.1.20")};
  }

  // Blocks until the coroutine is done. `soap_call` is the general form beneath the typed port
  // mapping functions, and it returns the fields of the response element as a map.
  UpnpResult<SoapResult> call(std::string action, SoapArgs args = {}) {
    return io_.run(soap_call(*client_, gw_, std::move(action), std::move(args)));
  }

  test::IoThreads io_;
  IgdStandIn igd_{io_};
  std::shared_ptr<platform::http::Client> client_;
  UpnpGateway gw_;
};

TEST(UpnpXml, EscapesInOrderAndParsesWithoutExpandingEntities) {
  // The ampersand has to be replaced first. Done after "<", it would hit the new "&lt;" again and
  // produce "&amp;lt;".
  EXPECT_EQ(xml_escape("a&b<c>"), "a&amp;b&lt;c&gt;");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_escape("\"'"), "&quot;&apos;");
  // A document type with an entity is accepted, but the entity is not expanded.
  auto doc = parse_xml("<!DOCTYPE r [<!ENTITY big \"xxxxxxxx\">]><r><a>&big;</a><b>x</b></r>");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(child_text((*doc)->document_element(), "b"), "x");
  // Accepts an absent value as well as the unexpanded reference; only the expanded text fails.
  EXPECT_NE(child_text((*doc)->document_element(), "a").value_or(""), "xxxxxxxx");
  EXPECT_TRUE(parse_xml("not xml").error().starts_with("bad XML: ")) << parse_xml("not xml").error();
}

// Router text is tidied before it is returned: control characters and invalid UTF-8 become U+FFFD,
// and a long fault text is cut to 200 characters. In that case "bad", two replacements and
// "[31mtext" make 13, which leaves room for 187 of the 300 "y".
TEST_F(UpnpSoapTest, AnswersOfEveryShape) {
  // An `error` that ends in ": " is compared as a prefix, because the parser's own words follow;
  // any other has to match in full.
  struct Case {
    std::string name;
    std::string action;
    IgdStandIn::Scripted answer;
    std::string error;  // empty: success
    SoapResult result = {};
  };
  const std::string ext = "GetExternalIPAddress";
  // A 500 is read as SOAP, since faults arrive with that status, while 401 and 404 are reported by
  // status without parsing the body. A fault code that is negative, not a number or too large
  // shows as "?", but "+718" counts as 718. Of two children with the same name, an empty one and
  // then "later", the result holds "later". The literal "a\xff" is split before "b" because a hex
  // escape would otherwise take the "b" as another digit.
  const std::vector<Case> cases = {
      {"fault 714 from a 500",
       "DeletePortMapping",
       {500, fault_with_code("714")},
       "UPnP SOAP fault DeletePortMapping: NoSuchEntryInArray (code 714)"},
      {"faultstring only",
       "AddPortMapping",
       {500,
        envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring></s:Fault>")},
       "UPnP SOAP fault AddPortMapping: UPnPError (code ?)"},
      {"fault without texts",
       "AddPortMapping",
       {500, envelope("<s:Fault/>")},
       "UPnP SOAP fault AddPortMapping: unknown SOAP fault (code ?)"},
      {"code -1",
       "AddPortMapping",
       {500, fault_with_code("-1", "X")},
       "UPnP SOAP fault AddPortMapping: X (code ?)"},
      {"code abc",
       "AddPortMapping",
       {500, fault_with_code("abc", "X")},
       "UPnP SOAP fault AddPortMapping: X (code ?)"},
      {"code overflow",
       "AddPortMapping",
       {500, fault_with_code("99999999999", "X")},
       "UPnP SOAP fault AddPortMapping: X (code ?)"},
      {"code +718",
       "AddPortMapping",
       {500, fault_with_code("+718", "ConflictInMappingEntry")},
       "UPnP SOAP fault AddPortMapping: ConflictInMappingEntry (code 718)"},
      {"no response element",
       ext,
       {200, envelope("<x/>")},
       "GetExternalIPAddressResponse not found in SOAP body"},
      {"500 without a fault",
       ext,
       {500, envelope("")},
       "GetExternalIPAddressResponse not found in SOAP body"},
      {"no body element",
       ext,
       {200, "<?xml version=\"1.0\"?><Envelope><x/></Envelope>"},
       "GetExternalIPAddress: SOAP Body not found"},
      {"HTTP 404", "AddPortMapping", {404, "nope"}, "AddPortMapping: HTTP 404 Not Found"},
      {"HTTP 401", "AddPortMapping", {401, ""}, "AddPortMapping: HTTP 401 Unauthorized"},
      {"not XML", ext, {200, "<html><body>router busy"}, "bad XML: "},
      {"BOM and blank lines",
       ext,
       {200, "\xEF\xBB\xBF\xEF\xBB\xBF\r\n\n  " +
                 envelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>1.2.3.4"
                          "</NewExternalIPAddress></u:GetExternalIPAddressResponse>")},
       "",
       {{"NewExternalIPAddress", "1.2.3.4"}}},
      {"prefixed and empty children",
       ext,
       {200, envelope("<m:GetExternalIPAddressResponse xmlns:m=\"x\"><m:NewExternalIPAddress> 5.6.7.8 "
                      "</m:NewExternalIPAddress><m:Other/><m:Other>later</m:Other><m:Empty></m:Empty>"
                      "</m:GetExternalIPAddressResponse>")},
       "",
       {{"NewExternalIPAddress", "5.6.7.8"}, {"Other", "later"}, {"Empty", ""}}},
      {"300 KiB body",
       ext,
       {200, envelope(std::string(300 * 1024, ' '))},
       "GetExternalIPAddress read failed: body larger than 256 KiB"},
      {"control characters and a long fault text",
       "AddPortMapping",
       {500, fault_with_code("606", "bad\x01\x1b[31mtext" + std::string(300, 'y'))},
       "UPnP SOAP fault AddPortMapping: bad\xEF\xBF\xBD\xEF\xBF\xBD[31mtext" + std::string(187, 'y') +
           " (code 606)"},
      {"invalid UTF-8 in the answer",
       ext,
       {200, envelope("<u:GetExternalIPAddressResponse><NewExternalIPAddress>a\xff"
                      "b</NewExternalIPAddress></u:GetExternalIPAddressResponse>")},
       "",
       {{"NewExternalIPAddress",
         "a\xEF\xBF\xBD"
         "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued just before the call, so each case uses up its own answer and leaves none for the
    // next.
    igd_.script(c.action, c.answer);
    auto r = call(c.action);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // Compares the whole map, so an extra field or a kept namespace prefix fails as well.
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      if (c.error.ends_with(": "))
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      else
        EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(UpnpSoapTest, TransportFailuresAndHangsNameTheAction) {
  igd_.script("AddPortMapping", {200, "", true});
  auto hung = io_.run(add_port_mapping(*client_, gw_, 22000, 22000, Protocol::Tcp));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text().starts_with("AddPortMapping request failed: ")) << hung.error().text();

  // A copy with another control URL: port 1 on the loopback address, where the connection is
  // expected to be refused at once.
  UpnpGateway gone = gw_;
  gone.control_url = "http://127.0.0.1:1/ctl/IPConn";
  auto refused = io_.run(delete_port_mapping(*client_, gone, 22000, Protocol::Tcp));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("DeletePortMapping request failed: "))
      << refused.error().text();
}

TEST_F(UpnpSoapTest, PortMappingActionsOverTheTable) {
  // Add, read back, delete, and the faults that mean "no entry".
  ASSERT_TRUE(io_.run(add_port_mapping(*client_, gw_, 22000, 22001, Protocol::Tcp)));
  // External and internal port differ, 22000 and 22001, so swapping the two arguments would show.
  // The client is the gateway's local address, which the caller does not pass.
  EXPECT_EQ(igd_.entry(Protocol::Tcp, 22000),
            (IgdStandIn::Entry{"192.168.1.20", 22001, "CorvanithHostdesk"}));
  auto got = io_.run(get_specific_port_mapping(*client_, gw_, 22000, Protocol::Tcp));
  // Two levels: the outer result says whether the router answered, the inner one whether an entry
  // exists. Checking only the outer one would let "no entry" through to the `at()` calls.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).at("NewInternalClient"), "192.168.1.20");
  EXPECT_EQ((**got).at("NewInternalPort"), "22001");
  EXPECT_EQ((**got).at("NewPortMappingDescription"), "CorvanithHostdesk");
  ASSERT_TRUE(io_.run(delete_port_mapping(*client_, gw_, 22000, Protocol::Tcp)));
  EXPECT_EQ(igd_.entry_count(), 0u);

  // 714 on delete is success; 713 and 714 on the lookup are "no entry".
  EXPECT_TRUE(io_.run(delete_port_mapping(*client_, gw_, 22000, Protocol::Tcp)));
  auto none = io_.run(get_specific_port_mapping(*client_, gw_, 22000, Protocol::Udp));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  igd_.script("GetSpecificPortMappingEntry", IgdStandIn::fault(713, "SpecifiedArrayIndexInvalid"));
  auto none713 = io_.run(get_specific_port_mapping(*client_, gw_, 22000, Protocol::Tcp));
  ASSERT_TRUE(none713);
  EXPECT_FALSE(*none713);
  // Other faults are errors, also on delete.
  igd_.script("GetSpecificPortMappingEntry", IgdStandIn::fault(501, "ActionFailed"));
  // Must not look like "no entry": the caller could not tell a free port from a router that failed
  // to answer.
  auto failed = io_.run(get_specific_port_mapping(*client_, gw_, 22000, Protocol::Tcp));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "UPnP SOAP fault GetSpecificPortMappingEntry: ActionFailed (code 501)");
  igd_.script("DeletePortMapping", IgdStandIn::fault(606, "Action not authorized"));
  auto refused = io_.run(delete_port_mapping(*client_, gw_, 22000, Protocol::Tcp));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "UPnP SOAP fault DeletePortMapping: Action not authorized (code 606)");
}

TEST_F(UpnpSoapTest, RequestEnvelopeAndHeadersMatchTheGoldenFile) {
  // The service type is part of the request, so it is fixed here to the value the golden file
  // holds.
  gw_.service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  ASSERT_TRUE(io_.run(add_port_mapping(*client_, gw_, 8999, 8999, Protocol::Tcp)));
  const auto log = igd_.soap_log();
  ASSERT_EQ(log.size(), 1u);
  // Rebuilds the request in the layout of the golden file: target, two headers, a blank line, the
  // body and a closing newline. Other headers are not compared.
  const std::string seen = "POST " + log[0].target + "\nContent-Type: " + log[0].content_type +
                           "\nSOAPAction: " + log[0].soap_action + "\n\n" + log[0].body + "\n";
  // If the file cannot be opened, `golden` stays empty and the comparison below fails.
  std::ifstream in(std::string(HOSTDESK_TEST_DATA_DIR) + "/upnp/add_port_mapping_request.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(seen, golden.str());

  // An argument value is escaped once more, even when it looks escaped.
  const std::string body = soap_envelope("svc&x", "Act", {{"V", "a&b<c>"}, {"W", "&amp;"}});
  // The service type goes into an attribute and is escaped like an argument value.
  EXPECT_NE(body.find("xmlns:u=\"svc&amp;x\""), std::string::npos);
  // The arguments keep the order they were given in, V before W.
  EXPECT_NE(body.find("<V>a&amp;b&lt;c&gt;</V><W>&amp;amp;</W>"), std::string::npos);
}

}  // namespace
}  // namespace hostdesk::net::upnp
