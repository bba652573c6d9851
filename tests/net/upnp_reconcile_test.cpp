// Forwarding passes against the stateful stand-in router on 127.0.0.1, with
// the gateway already cached (no discovery traffic).
#include <gtest/gtest.h>

#include "logging/app_log.h"
#include "net/upnp/port_forwarding.h"
#include "net/upnp/reconcile.h"
#include "net/upnp/soap.h"
#include "support/igd_stand_in.h"

namespace hostdesk::net::upnp {
namespace {

using test::IgdStandIn;
using Entry = IgdStandIn::Entry;

// The LAN address the cached gateway reports for this computer; the tests read a router entry with
// this client as a forward to this PC.
constexpr const char* kLocal = "192.168.1.20";

// One `state_` and one `cell_` serve the passes of a test, so a later pass sees what an earlier
// one added. gtest builds a new fixture for each test, and the constructor clears the application
// log, which lives outside the fixture.
class UpnpReconcileTest : public ::testing::Test {
 protected:
  UpnpReconcileTest() {
    // Bounds the scripted hang: a router that does not answer costs the test 1.5 seconds and ends
    // as a failed request.
    options_.timeout = std::chrono::milliseconds(1500);
    // A pass that has to discover finds no adapter: no datagram leaves.
    options_.discovery.adapters = [] { return std::vector<DiscoveryAdapter>{}; };
    // With a cached gateway a pass goes straight to SOAP. An empty pass that removes forwards also
    // resets this field, so a test that continues after one has to set it again.
    state_.gateway = gateway(kLocal);
    logging::app_log().clear();
  }

  UpnpGateway gateway(const char* local) const {
    return {igd_.location(), igd_.control_url(), std::string(IgdStandIn::kWanIp),
            boost::asio::ip::make_address_v4(local)};
  }

  // Runs one pass to its end and returns the status it published. The request log is cleared
  // first, so `actions()` and `soap_calls()` describe this pass alone. The application log is not
  // cleared: lines of earlier passes stay visible to `logged()`.
  orchestrator::UpnpStatus pass(const WantedForwards& wanted, bool recheck = false) {
    igd_.clear_log();
    io_.run(reconcile(cell_, state_, wanted, recheck, options_));
    return cell_.get();
  }

  // Action names in the order the router received them; arguments are dropped, so two lookups of
  // different ports look alike.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : igd_.soap_log()) out.push_back(r.action);
    return out;
  }

  // Searches everything logged since the last `clear()`. A check that a line is absent, or that it
  // came from one particular pass, needs a clear before that pass.
  bool logged(std::string_view text) const {
    for (const auto& e : logging::app_log().snapshot())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }

  // The expected status row of a forward that is in place: TCP, no error text.
  static orchestrator::UpnpMapping ok(std::uint16_t port, std::string label) {
    return {"TCP", port, std::move(label), "ok", std::nullopt};
  }

  // Declaration order matters: `igd_` is built from `io_`, so `io_` has to be constructed first
  // and destroyed last.
  test::IoThreads io_;
  IgdStandIn igd_{io_};
  PassOptions options_;
  UpnpState state_;
  UpnpStatusCell cell_;
};

// The single forward most tests use; its key, TCP 8999, is also where they plant router entries.
const WantedForwards kSyncplay = {{{Protocol::Tcp, 8999}, "Syncplay"}};

// With nothing to add and nothing held to remove, the pass does not even ask for the external
// address, and it publishes a default status.
TEST_F(UpnpReconcileTest, NothingWantedNothingHeldMakesNoTraffic) {
  const auto s = pass({});
  EXPECT_EQ(s, orchestrator::UpnpStatus{});
  EXPECT_EQ(igd_.soap_calls(), 0u);
  EXPECT_TRUE(state_.gateway);  // the cache stays
}

// Five passes over one state: add, keep, re-check, re-check after a loss, remove. Each step relies
// on the router entries and the held set the step before left behind.
TEST_F(UpnpReconcileTest, AddKeepRecheckAndRemove) {
  // Listed as 32400, 8999, 8096, while the status and the router calls go by key: 8096, 8999,
  // 32400.
  const WantedForwards three = {{{Protocol::Tcp, 32400}, "Plex"},
                                {{Protocol::Tcp, 8999}, "Syncplay"},
                                {{Protocol::Tcp, 8096}, "Jellyfin HTTP"}};
  auto s = pass(three);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.gateway, igd_.location());
  EXPECT_EQ(s.local_ip, kLocal);
  EXPECT_EQ(s.external_ip, "203.0.113.7");
  EXPECT_FALSE(s.double_nat);
  EXPECT_EQ(s.error, std::nullopt);
  // The status lists the forwards by protocol, then port.
  EXPECT_EQ(s.mappings, (std::vector{ok(8096, "Jellyfin HTTP"), ok(8999, "Syncplay"), ok(32400, "Plex")}));
  EXPECT_EQ(igd_.entry(Protocol::Tcp, 8999), (Entry{kLocal, 8999, "CorvanithHostdesk"}));
  EXPECT_TRUE(logged("UPnP mapping added"));
  // `added` is what this process holds. It decides which forwards a plain pass skips and which
  // ones an empty pass deletes.
  EXPECT_EQ(state_.added.size(), 3u);

  // Held and not re-checked: only the external address is asked.
  s = pass(three);
  EXPECT_EQ(actions(), std::vector<std::string>{"GetExternalIPAddress"});
  EXPECT_EQ(s.mappings.size(), 3u);

  // Re-checked: one lookup each, nothing added.
  s = pass(three, true);
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry",
                                      "GetSpecificPortMappingEntry", "GetSpecificPortMappingEntry"}));
  // Somebody removed one by hand: the re-check adds it again.
  ASSERT_TRUE(io_.run(
      delete_port_mapping(*platform::http::Client::create().value(), *state_.gateway, 8999, Protocol::Tcp)));
  // The delete above went straight to the router, so `state_.added` still lists 8999. Without the
  // re-check this pass would have trusted that record and asked only for the external address.
  s = pass(three, true);
  EXPECT_TRUE(logged("UPnP mapping missing after re-check, adding it again"));
  EXPECT_TRUE(igd_.entry(Protocol::Tcp, 8999));
  // Index 1 is 8999, because 8096 sorts before it.
  EXPECT_EQ(s.mappings[1], ok(8999, "Syncplay"));

  // Switched off: removed, inactive, gateway forgotten. A 714 on one removal
  // (gone by hand) counts as removed.
  igd_.script("DeletePortMapping", IgdStandIn::fault(714, "NoSuchEntryInArray"));
  // Cleared so that the removal lines checked below can only come from the next pass.
  logging::app_log().clear();
  // Three forwards are held, so three deletes go out. The first takes the scripted 714 and leaves
  // its table entry alone; the other two really delete, which leaves one entry of three.
  s = pass({});
  // The closing status is inactive but still names the gateway and both addresses, unlike the
  // default status of a pass that had nothing to remove.
  EXPECT_EQ(
      s, (orchestrator::UpnpStatus{false, igd_.location(), kLocal, "203.0.113.7", false, {}, std::nullopt}));
  EXPECT_EQ(igd_.entry_count(), 1u);  // the one whose delete was answered 714
  EXPECT_FALSE(logged("UPnP mapping removal failed"));
  EXPECT_TRUE(logged("UPnP mapping removed"));
  EXPECT_TRUE(state_.added.empty());
  EXPECT_FALSE(state_.gateway);
}

// Who owns an entry is told by its description. Under another name it is left alone: "manual" if
// it already leads to this PC on the wanted port, otherwise an error. Under our own name with an
// older address it is replaced.
TEST_F(UpnpReconcileTest, EntriesOfOthers) {
  // `after` is the router's entry once the adding pass is done, before the empty pass that follows
  // it.
  struct Case {
    std::string name;
    Entry existing;
    orchestrator::UpnpMapping want;
    std::optional<Entry> after;
  };
  const std::vector<Case> cases = {
      {"another program forwards it to this computer",
       {kLocal, 8999, "OtherApp"},
       {"TCP", 8999, "Syncplay", "manual", std::nullopt},
       Entry{kLocal, 8999, "OtherApp"}},
      {"another program forwards it elsewhere",
       {"192.168.1.50", 8999, "OtherApp"},
       {"TCP", 8999, "Syncplay", "error",
        "external TCP 8999 is already forwarded to 192.168.1.50:8999 (\"OtherApp\"); remove that router "
        "mapping or "
        "pick another port"},
       Entry{"192.168.1.50", 8999, "OtherApp"}},
      {"to this computer on another internal port",
       {kLocal, 9000, "Other \"App\""},
       {"TCP", 8999, "Syncplay", "error",
        "external TCP 8999 is already forwarded to 192.168.1.20:9000 (\"Other \\\"App\\\"\"); remove that "
        "router "
        "mapping or pick another port"},
       Entry{kLocal, 9000, "Other \"App\""}},
      {"router text with control characters",
       {"192.168.1.50\x1b[2J", 8999, "x"},
       {"TCP", 8999, "Syncplay", "error",
        "external TCP 8999 is already forwarded to 192.168.1.50\xEF\xBF\xBD[2J:8999 (\"x\"); remove that "
        "router "
        "mapping or pick another port"},
       Entry{"192.168.1.50\x1b[2J", 8999, "x"}},
      {"ours from an earlier run, for an older address",
       {"192.168.1.9", 8999, "CorvanithHostdesk"},
       ok(8999, "Syncplay"),
       Entry{kLocal, 8999, "CorvanithHostdesk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts like a fresh process: gateway known, nothing held. The takeover case would
    // otherwise leave the state without a gateway.
    state_ = {gateway(kLocal), {}};
    // Replaces whatever the previous case left under TCP 8999, since entries of others survive the
    // empty pass.
    igd_.set_entry(Protocol::Tcp, 8999, c.existing);
    auto s = pass(kSyncplay);
    ASSERT_EQ(s.mappings.size(), 1u);
    EXPECT_EQ(s.mappings[0], c.want);
    EXPECT_EQ(igd_.entry(Protocol::Tcp, 8999), c.after);
    // The shutdown pass removes only what this process added.
    pass({});
    // "manual" and "error" forwards never enter `state_.added`, so the empty pass sends no delete
    // for them. Four of the five entries are still there; only the one taken over is gone.
    EXPECT_EQ(igd_.entry(Protocol::Tcp, 8999).has_value(), c.want.state != "ok");
  }
  // The log is not cleared inside the loop, so this line, from the first case, can still be found
  // after the last one.
  EXPECT_TRUE(logged("port already forwarded to this PC by another router entry; leaving it as is"));
  // The takeover is a warning naming the old client: it may have been another copy on the LAN.
  bool warned = false;
  // Level and text have to match in the same entry, which `logged()` cannot check.
  for (const auto& e : logging::app_log().snapshot())
    warned = warned ||
             (e.level == log::Level::warn && e.message.find("UPnP mapping taken over") != std::string::npos &&
              e.message.find("client=192.168.1.9") != std::string::npos);
  EXPECT_TRUE(warned);
}

// Scripted answers are used up in order by the next requests for that action. The pass works
// through the ports in ascending order, so 8096 meets the fault and 8999 gets the router's normal
// answers.
TEST_F(UpnpReconcileTest, ScriptedFaultsStayWithTheirForward) {
  const WantedForwards two = {{{Protocol::Tcp, 8999}, "Syncplay"}, {{Protocol::Tcp, 8096}, "Jellyfin HTTP"}};
  // 718 once: one delete, one more add, done.
  igd_.script("AddPortMapping", IgdStandIn::fault(718, "ConflictInMappingEntry"));
  // Nine calls in all: one for the external address, five for 8096 (lookup, add, delete, add,
  // read-back) and three for 8999 (lookup, add, read-back).
  auto s = pass(two);
  EXPECT_EQ(s.mappings, (std::vector{ok(8096, "Jellyfin HTTP"), ok(8999, "Syncplay")}));
  // Each add that succeeds is read back.
  EXPECT_EQ(actions(), (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry",
                                                 "AddPortMapping", "DeletePortMapping", "AddPortMapping",
                                                 "GetSpecificPortMappingEntry", "GetSpecificPortMappingEntry",
                                                 "AddPortMapping", "GetSpecificPortMappingEntry"}));
  // Empties the router table again, so that the cases below have to add both forwards anew.
  pass({});

  struct Case {
    std::string name;
    std::vector<IgdStandIn::Scripted> adds;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"718 twice",
       {IgdStandIn::fault(718, "ConflictInMappingEntry"), IgdStandIn::fault(718, "ConflictInMappingEntry")},
       "UPnP SOAP fault AddPortMapping: ConflictInMappingEntry (code 718)"},
      {"500 without a fault", {{500, "<html>oops</html>"}}, "AddPortMapping: SOAP Body not found"},
      {"a hang", {{200, "", true}}, "AddPortMapping request failed: "},
      {"401", {{401, ""}}, "AddPortMapping: HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.gateway = gateway(kLocal);  // the empty pass before forgot it
    for (const auto& a : c.adds) igd_.script("AddPortMapping", a);
    s = pass(two);
    ASSERT_EQ(s.mappings.size(), 2u);
    // The first forward (8096) takes the scripted answers; 8999 is unharmed.
    EXPECT_EQ(s.mappings[0].state, "error");
    // Compared as a prefix because the text after "request failed: " comes from the transport. The
    // streamed value shows the whole message when the check fails.
    EXPECT_TRUE(s.mappings[0].error.value_or("").starts_with(c.error)) << s.mappings[0].error.value_or("");
    EXPECT_EQ(s.mappings[1], ok(8999, "Syncplay"));
    // At most 1 + removals + 5 per forward (the read-back included).
    EXPECT_LE(igd_.soap_calls(), 1u + 2u * 5u);
    // Removes 8999, which this case did add; left held, the next case would skip its lookup and
    // add.
    pass({});
  }
}

TEST_F(UpnpReconcileTest, RouterAnswersAlongTheWayToAForward) {
  // A well-formed response without any fields. The lookup counts it as an existing entry, so the
  // forward is refused as a conflict, with "?" for the client, port and description.
  const std::string empty_entry =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetSpecificPortMappingEntryResponse xmlns:u=\"x\"/></s:Body></s:Envelope>";
  const auto refused = IgdStandIn::fault(606, "Action not authorized");
  const std::string refused_text = "UPnP SOAP fault DeletePortMapping: Action not authorized (code 606)";
  struct Case {
    std::string name;
    std::optional<Entry> existing;
    std::vector<std::pair<std::string, IgdStandIn::Scripted>> scripts;
    orchestrator::UpnpMapping want;
    std::optional<Entry> after;
    std::string logs;  // a line the pass logs
  };
  // Failed questions do not block a forward: after a 501 on the lookup or on the external address
  // the add still goes out. A refused delete does block it, and its fault becomes the forward's
  // error. The takeover line is logged even when that delete is refused, so the line alone does
  // not mean the entry was replaced.
  const std::vector<Case> cases = {
      {"the lookup fails: added anyway",
       std::nullopt,
       {{"GetSpecificPortMappingEntry", IgdStandIn::fault(501, "ActionFailed")}},
       ok(8999, "Syncplay"),
       Entry{kLocal, 8999, "CorvanithHostdesk"},
       "GetSpecificPortMappingEntry failed"},
      {"an entry without any keys",
       std::nullopt,
       {{"GetSpecificPortMappingEntry", {200, empty_entry}}},
       {"TCP", 8999, "Syncplay", "error",
        "external TCP 8999 is already forwarded to ?:? (\"?\"); remove that router mapping or pick another "
        "port"},
       std::nullopt,
       "UPnP mapping failed"},
      {"taking over ours, whose delete is refused",
       Entry{"192.168.1.9", 8999, "CorvanithHostdesk"},
       {{"DeletePortMapping", refused}},
       {"TCP", 8999, "Syncplay", "error", refused_text},
       Entry{"192.168.1.9", 8999, "CorvanithHostdesk"},
       "UPnP mapping taken over"},
      {"a 718 whose delete is refused",
       std::nullopt,
       {{"AddPortMapping", IgdStandIn::fault(718, "ConflictInMappingEntry")}, {"DeletePortMapping", refused}},
       {"TCP", 8999, "Syncplay", "error", refused_text},
       std::nullopt,
       "UPnP mapping failed"},
      {"the external address lookup fails: the forward is made",
       std::nullopt,
       {{"GetExternalIPAddress", IgdStandIn::fault(501, "ActionFailed")}},
       ok(8999, "Syncplay"),
       Entry{kLocal, 8999, "CorvanithHostdesk"},
       "GetExternalIPAddress failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = {gateway(kLocal), {}};
    if (c.existing) igd_.set_entry(Protocol::Tcp, 8999, *c.existing);
    for (const auto& [action, answer] : c.scripts) igd_.script(action, answer);
    logging::app_log().clear();
    const auto s = pass(kSyncplay);
    // Trouble with one forward stays in its mapping row; the status-wide error is for a pass that
    // found no gateway at all.
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.mappings, std::vector{c.want});
    EXPECT_EQ(igd_.entry(Protocol::Tcp, 8999), c.after);
    EXPECT_TRUE(logged(c.logs));
    // Holding a forward that is not "ok" would make later plain passes skip it and an empty pass
    // delete an entry this process never made.
    EXPECT_EQ(state_.added.contains({Protocol::Tcp, 8999}), c.want.state == "ok");
    pass({});
    igd_.configure({{"entries", nlohmann::json::array()}});
  }
}

// Routers that answer an add with success but keep nothing, or keep it
// switched off, and entries for this PC that are switched off.
TEST_F(UpnpReconcileTest, WhatTheRouterSaysItAddedIsReadBack) {
  // Used both when the read-back finds nothing and when it finds another client: in either case
  // the router does not forward the port to this PC.
  const std::string kept_nothing = "The router accepted the forward of TCP 8999 but does not keep it";
  const std::string disabled =
      "The router has a disabled forward of TCP 8999 to this PC; enable or remove it in the router";
  struct Case {
    std::string name;
    std::optional<Entry> existing;
    std::vector<std::pair<std::string, IgdStandIn::Scripted>> scripts;
    bool adds_disabled = false;
    orchestrator::UpnpMapping want;
    std::string logs;  // a line the pass logs
  };
  // A scripted success for the add stores nothing, so the read-back finds no entry. Lookup and
  // read-back are the same action, so a case that scripts the read-back first needs a 714 for the
  // lookup. A read-back that fails with 501 proves nothing about the entry; the forward counts as
  // made and is held.
  const std::vector<Case> cases = {
      {"an add answered with success that keeps nothing",
       std::nullopt,
       {{"AddPortMapping", IgdStandIn::success("AddPortMapping")}},
       false,
       {"TCP", 8999, "Syncplay", "error", kept_nothing},
       "UPnP mapping failed"},
      {"an add whose entry names another client",
       std::nullopt,
       {{"AddPortMapping", IgdStandIn::success("AddPortMapping")},
        {"GetSpecificPortMappingEntry", IgdStandIn::fault(714, "NoSuchEntryInArray")},
        {"GetSpecificPortMappingEntry",
         {200,
          "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
          "<u:GetSpecificPortMappingEntryResponse xmlns:u=\"x\"><NewInternalClient>192.168.1.50"
          "</NewInternalClient><NewEnabled>1</NewEnabled></u:GetSpecificPortMappingEntryResponse>"
          "</s:Body></s:Envelope>"}}},
       false,
       {"TCP", 8999, "Syncplay", "error", kept_nothing},
       "UPnP mapping failed"},
      {"an add the router keeps switched off",
       std::nullopt,
       {},
       true,
       {"TCP", 8999, "Syncplay", "error", disabled},
       "UPnP mapping failed"},
      {"an entry for this PC that is switched off",
       Entry{kLocal, 8999, "set by hand", false},
       {},
       false,
       {"TCP", 8999, "Syncplay", "error", disabled},
       "UPnP mapping failed"},
      {"a read-back the router cannot answer",
       std::nullopt,
       {{"GetSpecificPortMappingEntry", IgdStandIn::fault(714, "NoSuchEntryInArray")},
        {"GetSpecificPortMappingEntry", IgdStandIn::fault(501, "ActionFailed")}},
       false,
       ok(8999, "Syncplay"),
       "UPnP mapping read-back failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = {gateway(kLocal), {}};
    // Cleared before each case, since switched-off entries that are not held outlive the empty
    // pass of the case before.
    igd_.configure({{"entries", nlohmann::json::array()}});
    if (c.existing) igd_.set_entry(Protocol::Tcp, 8999, *c.existing);
    // Has to be set before the pass, as it affects the entries the router creates from then on.
    igd_.set_adds_disabled(c.adds_disabled);
    for (const auto& [action, answer] : c.scripts) igd_.script(action, answer);
    logging::app_log().clear();
    auto s = pass(kSyncplay);
    EXPECT_EQ(s.mappings, std::vector{c.want});
    EXPECT_TRUE(logged(c.logs));
    // A forward the router does not keep is not held: the next pass, also
    // one that does not re-check, asks the router again.
    EXPECT_EQ(state_.added.contains({Protocol::Tcp, 8999}), c.want.state == "ok");
    // A held forward would yield exactly one GetExternalIPAddress, so any other list shows that
    // the router was asked about the port. In the first two cases the scripted answers are used up
    // by now and this pass can make the forward, which the empty pass below then removes.
    if (c.want.state == "error") {
      pass(kSyncplay);
      EXPECT_NE(actions(), std::vector<std::string>{"GetExternalIPAddress"});
    }
    igd_.set_adds_disabled(false);
    pass({});
  }
}

// A removal gets one attempt. The forward leaves the held set even when the router refuses, so
// later passes do not repeat a delete that was turned down.
TEST_F(UpnpReconcileTest, AFailedRemovalIsNotTriedAgain) {
  pass(kSyncplay);
  igd_.script("DeletePortMapping", IgdStandIn::fault(606, "Action not authorized"));
  // The status reports what is wanted and held, not the router's table: it is inactive and empty
  // although the entry is still there.
  auto s = pass({});
  EXPECT_TRUE(logged("UPnP mapping removal failed"));
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.mappings.empty());
  EXPECT_TRUE(state_.added.empty());
  EXPECT_TRUE(igd_.entry(Protocol::Tcp, 8999));  // left on the router
  // Nothing wanted and nothing held any more: no router call.
  state_.gateway = gateway(kLocal);
  // The gateway was put back first, so zero calls can only mean that nothing was left to do, not
  // that the router was unknown.
  s = pass({});
  EXPECT_EQ(igd_.soap_calls(), 0u);
  EXPECT_EQ(s, orchestrator::UpnpStatus{});
}

TEST_F(UpnpReconcileTest, TheRoutersLocationReachesTheStatusCut) {
  state_.gateway->description_url = igd_.location() + "?" + std::string(300, 'x');
  const auto s = pass(kSyncplay);
  ASSERT_TRUE(s.gateway);
  // Only the copy in the status is cut; the cached gateway keeps the full URL, of which the status
  // text is a prefix.
  EXPECT_EQ(s.gateway->size(), kMaxRouterText);
  EXPECT_TRUE(state_.gateway->description_url.starts_with(*s.gateway));
  EXPECT_EQ(s.mappings, std::vector{ok(8999, "Syncplay")});
}

TEST_F(UpnpReconcileTest, ExternalAddresses) {
  struct Case {
    std::string reported;
    std::optional<std::string> external;
    bool double_nat;
  };
  const std::vector<Case> cases = {
      {"100.72.3.4", "100.72.3.4", true},      {"100.128.0.1", "100.128.0.1", false},
      {"10.1.2.3", "10.1.2.3", true},          {"172.31.0.1", "172.31.0.1", true},
      {"172.32.0.1", "172.32.0.1", false},     {"2001:db8::5", "2001:db8::5", false},
      {"0.0.0.0", std::nullopt, false},        {"", std::nullopt, false},
      {"not an address", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    logging::app_log().clear();
    igd_.set_external_ip(c.reported);
    // From the second case on the forward is already held, so the pass asks only for the external
    // address.
    const auto s = pass(kSyncplay);
    EXPECT_EQ(s.external_ip, c.external);
    EXPECT_EQ(s.double_nat, c.double_nat);
    EXPECT_EQ(s.mappings, std::vector{ok(8999, "Syncplay")});  // made either way
    if (!c.external) {
      EXPECT_TRUE(logged("router reported no usable external IP (\"" + c.reported + "\"); WAN may be down"));
    }
    // Checked in both directions: the line appears exactly when the flag is set.
    EXPECT_EQ(logged("double NAT"), c.double_nat);
  }
}

// The entry on the router still carries our description but points at 192.168.1.20. The re-check
// finds that it does not lead to the new address, and the add that follows recognises it as ours
// and replaces it.
TEST_F(UpnpReconcileTest, AChangedLanAddressIsTakenOverOnTheRecheck) {
  pass(kSyncplay);
  // Only the gateway changes; `state_.added` still lists 8999, which is why the re-check flag is
  // needed for the old address to be noticed.
  state_.gateway = gateway("192.168.1.21");  // found again, from a new address
  logging::app_log().clear();
  const auto s = pass(kSyncplay, true);
  EXPECT_TRUE(logged("UPnP mapping missing after re-check, adding it again"));
  EXPECT_TRUE(logged("UPnP mapping taken over"));
  EXPECT_EQ(igd_.entry(Protocol::Tcp, 8999), (Entry{"192.168.1.21", 8999, "CorvanithHostdesk"}));
  EXPECT_EQ(s.mappings, std::vector{ok(8999, "Syncplay")});
}

// Without a cached gateway the pass turns to discovery, which fails at once because the fixture
// offers no adapters.
TEST_F(UpnpReconcileTest, NoRouterKeepsWhatWasAdded) {
  pass(kSyncplay);
  state_.gateway.reset();
  const auto s = pass(kSyncplay);
  const std::string why = "no LAN IPv4 adapter found for UPnP discovery";
  // The status stays active because a forward is wanted. The same reason appears for the whole
  // pass and on each wanted forward, even one added earlier.
  EXPECT_EQ(s, (orchestrator::UpnpStatus{true,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         false,
                                         {{"TCP", 8999, "Syncplay", "error", why}},
                                         why}));
  // The router may still have the entry, so it stays on record for a later pass that finds the
  // gateway again.
  EXPECT_EQ(state_.added.size(), 1u);
  EXPECT_TRUE(logged("UPnP unavailable"));
}

// The orchestrator pairs a label with a protocol and port, while the pass keys by protocol and
// port. The input order Plex, Syncplay, Certificate comes out by port: 80, 8999, 32400.
TEST(UpnpForwardingSeam, LabelledForwardsInPassOrder) {
  const orchestrator::WantedForwards labelled = {
      {"Plex", {"TCP", 32400}}, {"Syncplay", {"TCP", 8999}}, {"Certificate (HTTP)", {"TCP", 80}}};
  const auto ordered = ordered_forwards(labelled);
  std::vector<std::string> labels;
  for (const auto& [key, label] : ordered) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Certificate (HTTP)", "Syncplay", "Plex"}));
}

}  // namespace
}  // namespace hostdesk::net::upnp
