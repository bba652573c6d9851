// RoomServer as a whole: new settings, kicks, removal, the services line and
// the room-summary counter.

#include "room_fixture.h"
#include "syncplay/managed/managed.h"

namespace hostdesk::syncplay::test {
namespace {

// Exercises the server across changes made while clients are connected: access mode, vanilla mode,
// managed rooms, kicks, service descriptors and shutdown. Each test logs clients in, changes a
// setting or calls the server directly, then reads the lines sent, the effects queued for the
// caller and the stored clients and rooms. Queued lines and effects are cleared by reading them,
// so the tests empty both before the step they measure. The last test stands apart and checks the
// packed form in which client JSON is stored.
class ServerTest : public RoomTest {};

const std::string kApprovedOnly =
    R"({"Error":{"message":"This server only admits devices approved by the host. Connect with CorvanithView and request access."}})";

TEST_F(ServerTest, AccessChangesDropTheRightClients) {
  configure([](RoomConfig& c) {
    c.access = AccessMode::password;
    c.password = "pw";
  });
  std::vector<TestConn*> by_password;
  for (const char* n : {"p1", "p2", "p3"})
    by_password.push_back(&login_with([&] {
      // Password clients send the digest the server computes from its configured password, so the
      // password must be set before these logins.
      json h = hello(n, "r");
      h["password"] = server.password_digest().value();
      return h;
    }()));
  // In password mode a client with a device fingerprint gets in without a password. That makes it
  // the one to lose its place when the mode becomes password only.
  TestConn& device = login_with(hello("dev", "r", true), "FP1");
  drain_all();

  // password -> passwordOnly drops the device; passwordOnly -> password drops nobody.
  configure([](RoomConfig& c) { c.access = AccessMode::password_only; });
  EXPECT_EQ(device.lines(), std::vector<std::string>{R"({"Error":{"message":"Password required"}})"});
  EXPECT_TRUE(device.closed);
  EXPECT_FALSE(server.has_client(device.id));
  configure([](RoomConfig& c) { c.access = AccessMode::password; });
  // The three password clients satisfy both modes, so neither change touches them.
  EXPECT_EQ(server.clients().size(), 3u);

  TestConn& device2 = login_with(hello("dev2", "r", true), "FP2");
  drain_all();
  // password -> approved drops everyone without a device; the device hears three departures.
  configure([](RoomConfig& c) {
    c.access = AccessMode::approved;
    c.password.clear();
  });
  for (TestConn* p : by_password) {
    const auto lines = p->lines();
    // The message is searched for instead of comparing all lines, since a dropped client may also
    // have heard others leave before its own turn.
    EXPECT_NE(std::find(lines.begin(), lines.end(), kApprovedOnly), lines.end());
    EXPECT_TRUE(p->closed);
  }
  const auto left = device2.only("Set");
  ASSERT_EQ(left.size(), 3u);
  // Clients are dropped in login order, so the first departure heard is p1's.
  EXPECT_TRUE(left[0]["Set"]["user"]["p1"]["event"]["left"].get<bool>());
  EXPECT_EQ(server.clients().size(), 1u);
}

TEST_F(ServerTest, VanillaModeEndsExtensionSessions) {
  TestConn& e1 = login_with(hello("e1", "r", true));
  TestConn& plain = login("plain", "r");
  TestConn& e2 = login_with(hello("e2", "r", true));
  // Clears the effects of the two extension logins, so that the list taken later holds nothing but
  // ended sessions.
  server.take_effects();
  configure([](RoomConfig& c) { c.vanilla_mode = true; });
  const std::string caps =
      R"({"Corvanith":{"capabilities":{"fileRelay":false,"https":false,"jellyfin":false,"mal":false,)"
      R"("plex":false,"roomSettings":false,"voice":false,"websocket":false}}})";
  // Extension clients are not disconnected: they get one last capabilities line with everything
  // false and stay on as ordinary clients. The plain client between them hears nothing.
  EXPECT_EQ(e1.lines(), std::vector<std::string>{caps});
  EXPECT_EQ(e2.lines(), std::vector<std::string>{caps});
  EXPECT_TRUE(plain.lines().empty());
  const auto effects = server.take_effects();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(std::get<SessionEnded>(effects[0]).conn, e1.id);
  EXPECT_EQ(std::get<SessionEnded>(effects[1]).conn, e2.id);
  EXPECT_FALSE(client(e1).session.has_value());
  // The stored features lose the corvanith entry along with the session.
  EXPECT_FALSE(client(e1).features.value().contains("corvanith"));
  // No more extension lines for them.
  server.set_plex(PlexDescriptor{});
  EXPECT_TRUE(e1.lines().empty());
}

TEST_F(ServerTest, ManagedRoomsOffClearsOperatorsSilently) {
  configure([](RoomConfig& c) { c.room_salt = "SALTSALTSA"; });
  const std::string name = controlled_room_name("m", "AB-123-456", "SALTSALTSA");
  TestConn& a = login("alice", name);
  send(a, json{{"Set", {{"controllerAuth", {{"password", "AB-123-456"}}}}}});
  drain_all();
  ASSERT_TRUE(server.is_operator(a.id));
  const auto before = server.summary_version();
  configure([](RoomConfig& c) { c.managed_rooms = false; });
  // Switching the setting off turns an existing room ordinary in place, and its operators go with
  // it. No line tells the members, but the summary counter must move, because the room now shows
  // differently.
  EXPECT_FALSE(room(name).controlled);
  EXPECT_TRUE(room(name).operators.empty());
  EXPECT_TRUE(a.lines().empty());
  EXPECT_NE(server.summary_version(), before);
}

TEST_F(ServerTest, KickAndRemove) {
  TestConn& e = login_with(hello("e", "r", true));
  TestConn& p = login("p", "r");
  const json status = {{"fingerprint", "FP"}, {"state", "revoked"}};
  // A plain client gets the error alone, although a status is passed in. The extension client
  // below gets the status line first and the error after it.
  server.kick(p.id, status, "The host removed this device");
  EXPECT_EQ(p.lines(), std::vector<std::string>{R"({"Error":{"message":"The host removed this device"}})"});
  EXPECT_TRUE(p.closed);
  // e has heard p leave, and that line would break the exact comparison that follows.
  drain_all();
  server.kick(e.id, status, "The host removed this device");
  EXPECT_EQ(e.lines(),
            (std::vector<std::string>{R"({"Corvanith":{"status":{"fingerprint":"FP","state":"revoked"}}})",
                                      R"({"Error":{"message":"The host removed this device"}})"}));
  EXPECT_TRUE(server.rooms().empty());    // the last member took the room with it
  server.kick(12345, std::nullopt, "x");  // unknown: nothing
  server.remove_client(12345);
  const auto effects = server.take_effects();
  // The login also queued an effect, so the last one is looked at. The calls with an unknown id
  // must not have added anything behind it.
  EXPECT_TRUE(std::holds_alternative<SessionEnded>(effects.back()));
}

TEST_F(ServerTest, ServicesLineOnlyOnChange) {
  TestConn& e = login_with(hello("e", "r", true));
  TestConn& p = login("p", "r");
  const LanInfo lan{"host.example", {"192.168.1.5:8999"}, std::nullopt};
  server.set_lan_info(lan);
  const auto first = e.only("Corvanith");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["Corvanith"]["lan"].dump(), R"({"lan":["192.168.1.5:8999"],"name":"host.example"})");
  EXPECT_TRUE(first[0]["Corvanith"]["capabilities"]["https"].get<bool>());
  // Setting equal information again is silent, as the comparison is by content. A change in one
  // field, the LAN name below, is enough for a new line.
  server.set_lan_info(lan);
  EXPECT_TRUE(e.lines().empty());
  LanInfo named = lan;
  named.lan_name = "box.local";
  server.set_lan_info(named);
  EXPECT_EQ(e.only("Corvanith").size(), 1u);

  const JellyfinDescriptor j{"id", "name", {"https://a", "http://b"}, true};
  EXPECT_TRUE(server.set_jellyfin(j));
  EXPECT_FALSE(server.set_jellyfin(j));
  JellyfinDescriptor swapped = j;
  // The order of the addresses is part of the value: a swap alone counts as a change and is sent
  // in the new order.
  std::swap(swapped.addresses[0], swapped.addresses[1]);
  EXPECT_TRUE(server.set_jellyfin(swapped));
  const auto lines = e.only("Corvanith");
  // Three calls give two lines, since the repeated descriptor returned false and sent none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1]["Corvanith"]["jellyfin"].dump(),
      R"({"addresses":["http://b","https://a"],"available":true,"proxy":true,"serverId":"id","serverName":"name"})");
  // A descriptor counts as available because it is set, even when its fields are all empty.
  server.set_plex(PlexDescriptor{"", "", {}, false});
  EXPECT_EQ(e.only("Corvanith")[0]["Corvanith"]["plex"].dump(),
            R"({"addresses":[],"available":true,"machine":"","proxy":false,"serverName":""})");
  EXPECT_TRUE(p.lines().empty());  // plain clients never get the services line

  // A change of the file relay switch changes the capabilities: one line.
  configure([](RoomConfig& c) { c.file_relay = true; });
  EXPECT_EQ(e.only("Corvanith").size(), 1u);
  // The message of the day is not part of the services line, so changing it sends nothing.
  configure([](RoomConfig& c) { c.motd = "changed"; });
  EXPECT_TRUE(e.lines().empty());
}

TEST_F(ServerTest, SummaryVersionMovesOnlyWithVisibleChanges) {
  TestConn& a = login("alice", "r");
  TestConn& b = login("bob", "r");
  struct Step {
    const char* name;
    std::function<void()> act;
    bool changes;
  };
  // The steps build on each other and must keep their order. alice starts her room playing, bob
  // moves to one of his own, and the re-join steps then rely on him being alone there.
  const std::vector<Step> steps = {
      {"State without change", [&] { send(a, R"({"State":{"playstate":{"position":1,"paused":true}}})"); },
       false},
      {"ping", [&] { send(a, R"({"State":{"ping":{"latencyCalculation":1}}})"); }, false},
      {"chat", [&] { send(a, R"({"Chat":"x"})"); }, false},
      {"file", [&] { send(a, R"({"Set":{"file":{"name":"f"}}})"); }, false},
      {"unpause", [&] { send(a, R"({"State":{"playstate":{"position":1,"paused":false}}})"); }, true},
      {"move", [&] { send(b, R"({"Set":{"room":{"name":"s"}}})"); }, true},
      {"sole member re-joins a playing room",
       [&] {
         // In the Syncplay protocol a client echoes the server's ignoringOnTheFly count to
         // acknowledge a forced state, and its own playstate counts again from then on.
         send(b, R"({"State":{"ignoringOnTheFly":{"server":1},"playstate":{"position":1,"paused":false}}})");
         // Re-joining alone replaces the playing room with a fresh, paused one. That is why the
         // next step, the same re-join, changes nothing: one paused room follows another.
         send(b, R"({"Set":{"room":{"name":"s"}}})");
       },
       true},
      {"sole member re-joins a paused room", [&] { send(b, R"({"Set":{"room":{"name":"s"}}})"); }, false},
      {"list", [&] { send(a, R"({"List":null})"); }, false},
      {"tick", [&] { server.tick(now); }, false},
      {"leave", [&] { server.remove_client(b.id); }, true},
  };
  for (const auto& s : steps) {
    const auto before = server.summary_version();
    s.act();
    // Only a difference is asked for, not a step of one, so an action may move the counter more
    // than once.
    EXPECT_EQ(server.summary_version() != before, s.changes) << s.name;
  }
}

TEST_F(ServerTest, CloseAllEmptiesTheServer) {
  TestConn& a = login("alice", "r");
  server.close_all();
  a.lines();
  EXPECT_TRUE(a.closed);
  EXPECT_TRUE(server.clients().empty());
  EXPECT_TRUE(server.rooms().empty());
  // Removing a client that is already gone must be harmless, because shutdown has dropped it
  // before its session gets to do so.
  server.remove_client(a.id);  // the session's own removal later finds nothing
}

// A client's features and file are kept as text: every value a client can
// send comes back exactly, and its text is what the tree would dump.
TEST(PackedJsonTest, ValuesComeBackExactly) {
  // Besides null, an empty object and ordinary features and file values, the list holds numbers
  // that are easily altered: very small and very large doubles, negative zero, both 64-bit integer
  // limits, and one past the unsigned limit, which the parser can hold only as a double. The last
  // entry has escapes, a control character and letters outside ASCII.
  const std::vector<json> values = {
      json(),
      json::object(),
      json::parse(R"({"sharedPlaylists":true,"chat":true,"featureList":true,"readiness":true,"managedRooms":true})"),
      json::parse(R"({"duration":1440.04,"name":"Episode 12.mkv","size":367001600})"),
      json::parse(R"({"duration":0.1,"tiny":1e-300,"huge":1.7976931348623157e308,"neg":-0.0,"third":0.3333333333333333})"),
      json::parse(R"({"big":18446744073709551615,"small":-9223372036854775808,"over":18446744073709551616})"),
      json::parse(R"({"name":"\u00c9p\u00e9 \u65e5\u672c \ud83c\udfa5 \"q\" \\ \n\t\u0001","nested":{"a":[1,{"b":null}]}})"),
  };
  for (const json& v : values) {
    SCOPED_TRACE(v.dump());
    const PackedJson packed(v);
    EXPECT_EQ(packed.value(), v);
    // Equality alone would not be enough, since the JSON library treats -0.0 and 0.0, or 1 and
    // 1.0, as equal. Comparing the text catches a lost sign or a changed number type.
    EXPECT_EQ(packed.value().dump(), v.dump());
    EXPECT_EQ(packed.dump(), v.dump());
    EXPECT_EQ(packed, v);
  }
}

}  // namespace
}  // namespace hostdesk::syncplay::test
