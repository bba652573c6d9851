// Joining rooms: announcements by mode, cuts, re-joins, managed rooms and
// the extension's settings line and effect.

#include "room_fixture.h"
#include "syncplay/managed/managed.h"

namespace hostdesk::syncplay::test {
namespace {

// Drives a room server through joins, moves and re-joins, and compares what each connection hears
// with exact JSON text. Clients log in through the shared fixture, which by default empties the
// queues after a login, so a later read shows just the lines caused by the step under test.
// Reading a connection's lines also empties them. The tests then look at the stored rooms, members
// and operators, because a re-join changes state as well as sending lines.
class JoinTest : public RoomTest {
 protected:
  void move(TestConn& c, std::string_view room) { send(c, json{{"Set", {{"room", {{"name", room}}}}}}); }
};

TEST_F(JoinTest, HelloAnnouncesToOthersWithFeaturesPerRecipient) {
  TestConn& plain = login("plain", "r");
  TestConn& ext = login_with(hello("ext", "other", true));
  // Draining is off here so that the lines bob got during the login are still there for the last
  // check. The default drain at ext's login is why ext's arrival is missing from plain's expected
  // lines.
  TestConn& bob = login_with(hello("bob", "r", true), std::nullopt, /*drain=*/false);
  EXPECT_EQ(plain.lines(),
            (std::vector<std::string>{
                R"({"Set":{"user":{"bob":{"event":{"features":{"sharedPlaylists":true},"joined":true,)"
                R"("version":"1.7.3"},"room":{"name":"r"}}}}})",
                R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"bob"}}})"}));
  // ext sits in another room, so it hears of the join but gets no ready line, which goes to bob's
  // room. It sees the corvanith feature that is left out of plain's copy.
  EXPECT_EQ(ext.lines(),
            std::vector<std::string>{
                R"({"Set":{"user":{"bob":{"event":{"features":{"corvanith":{"protocol":1},)"
                R"("sharedPlaylists":true},"joined":true,"version":"1.7.3"},"room":{"name":"r"}}}}})"});
  // The newcomer itself gets no joined or moved line.
  for (const auto& l : bob.lines()) EXPECT_EQ(l.find(R"("user":{"bob")"), std::string::npos) << l;
}

TEST_F(JoinTest, MovesByIsolationMode) {
  struct Case {
    bool isolate;
    std::vector<std::string> stayer;  // what a member of the old room sees
    std::vector<std::string> joined;  // what a member of the new room sees
    std::vector<std::string> outsider;
  };
  const std::string left = R"({"Set":{"user":{"mover":{"event":{"left":true},"room":{"name":"A"}}}}})";
  const std::string moved = R"({"Set":{"user":{"mover":{"room":{"name":"B"}}}}})";
  const std::string ready =
      R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"mover"}}})";
  // With isolation each side gets its own story: A hears a departure, B an arrival, C nothing.
  // Without it all three rooms get the same moved line, which names just the new room, and
  // readiness still goes to B alone.
  for (const Case& c :
       {Case{true, {left}, {moved, ready}, {}}, Case{false, {moved}, {moved, ready}, {moved}}}) {
    configure([&](RoomConfig& cfg) { cfg.isolate_rooms = c.isolate; });
    TestConn& mover = login("mover", "A");
    TestConn& stayer = login("stayer", "A");
    TestConn& other = login("other", "B");
    TestConn& outsider = login("outsider", "C");
    move(mover, "B");
    EXPECT_EQ(stayer.lines(), c.stayer) << c.isolate;
    EXPECT_EQ(other.lines(), c.joined) << c.isolate;
    EXPECT_EQ(outsider.lines(), c.outsider) << c.isolate;
    // The second pass logs in the same four names, so the first pass must leave no clients or
    // rooms behind.
    for (TestConn* t : {&mover, &stayer, &other, &outsider}) server.remove_client(t->id);
  }
}

TEST_F(JoinTest, NamesAreCutTo35Characters) {
  const std::string forty(40, 'n');
  TestConn& a = login("alice", forty);
  EXPECT_EQ(client(a).room, std::string(35, 'n'));
  EXPECT_TRUE(server.rooms().contains(std::string(35, 'n')));
  TestConn& b = login("bob", "x");
  move(b, forty);
  // Both ways in cut the name, the Hello for alice and the room change for bob, so the same 40
  // letters lead to one room. Members are listed in the order they joined.
  EXPECT_EQ(room(std::string(35, 'n')).members, (std::vector<ConnId>{a.id, b.id}));
}

TEST_F(JoinTest, RejoiningTheSameRoom) {
  configure([](RoomConfig& c) {
    c.isolate_rooms = true;
    c.room_salt = "SALTSALTSA";
  });
  // The name is derived from the base name, the password and the salt, so it must use the server's
  // own salt for the password to be accepted below.
  const std::string name = controlled_room_name("movie", "AB-123-456", "SALTSALTSA");
  TestConn& a = login("alice", name);
  TestConn& b = login("bob", name);
  send(a, json{{"Set", {{"controllerAuth", {{"password", "AB-123-456"}}}}}});
  drain_all();
  move(a, name);
  // The left line, then the moved line; alice is last and no longer an operator.
  const auto seen = b.lines();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen[0].find(R"("left":true)"), std::string::npos);
  EXPECT_EQ(seen[1], R"({"Set":{"user":{"alice":{"room":{"name":")" + name + R"("}}}}})");
  // A re-join is a full leave and join: the order goes from alice, bob to bob, alice, and the
  // operator right is lost on the way.
  EXPECT_EQ(room(name).members, (std::vector<ConnId>{b.id, a.id}));
  EXPECT_FALSE(server.is_operator(a.id));

  // The only member re-joining gets a fresh room.
  TestConn& solo = login("solo", "solo-room");
  // Playlist, index, position and play state are all moved off their starting values, so that a
  // room kept by mistake would show in the checks after the re-join.
  send(solo, R"({"Set":{"playlistChange":{"files":["x"]},"playlistIndex":{"index":0}}})");
  send(solo, R"({"State":{"playstate":{"position":5,"paused":false}}})");
  ASSERT_FALSE(room("solo-room").paused);
  drain_all();
  move(solo, "solo-room");
  EXPECT_TRUE(room("solo-room").paused);
  EXPECT_TRUE(room("solo-room").playlist.empty());
  EXPECT_EQ(room("solo-room").position, 0.0);
  EXPECT_EQ(solo.only("Set").back().dump(), R"({"Set":{"playlistIndex":{"index":null,"user":null}}})");
}

TEST_F(JoinTest, ManagedNameJoinedWhileOffStaysOrdinary) {
  configure([](RoomConfig& c) {
    c.managed_rooms = false;
    c.room_salt = "SALTSALTSA";
  });
  const std::string name = controlled_room_name("movie", "AB-123-456", "SALTSALTSA");
  TestConn& a = login("alice", name);
  EXPECT_FALSE(room(name).controlled);
  configure([](RoomConfig& c) { c.managed_rooms = true; });
  TestConn& b = login("bob", name);
  // Whether a room is managed is settled when it is created. Turning the setting on leaves alice's
  // existing room ordinary, so bob may control it without a password. It takes both members
  // leaving, and carol's join creating the room anew, for the name to count.
  EXPECT_FALSE(room(name).controlled);
  EXPECT_TRUE(server.may_control(b.id));
  server.remove_client(a.id);
  server.remove_client(b.id);
  TestConn& c = login("carol", name);
  EXPECT_TRUE(room(name).controlled);
  EXPECT_FALSE(server.may_control(c.id));
}

TEST_F(JoinTest, ExtensionClientsGetSettingsAndAnEffect) {
  TestConn& plain = login("plain", "A");
  TestConn& ext = login_with(hello("ext", "A", true));
  // Taking the effects also clears them, so the second call below reports the moves alone.
  auto effects = server.take_effects();
  ASSERT_EQ(effects.size(), 1u);  // only the extension client's Hello join
  EXPECT_EQ(std::get<RoomJoined>(effects[0]).conn, ext.id);

  move(plain, "B");
  move(ext, "B");
  EXPECT_TRUE(plain.only("Corvanith").empty());
  // The settings line comes again with each room entered, here with the defaults of a new room:
  // nothing switched on and nobody named as having set it.
  EXPECT_EQ(
      ext.only("Corvanith"),
      std::vector<json>{json::parse(R"({"Corvanith":{"roomSettings":{"autoSkip":false,"setBy":null}}})")});
  effects = server.take_effects();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(std::get<RoomJoined>(effects[0]).room, "B");
}

TEST_F(JoinTest, JoinerTakesTheRoomPosition) {
  TestConn& a = login("alice", "r");
  send(a, R"({"State":{"playstate":{"position":100,"paused":true,"doSeek":true}}})");
  TestConn& b = login("bob", "r");
  EXPECT_EQ(client(b).position, 100.0);
}

}  // namespace
}  // namespace hostdesk::syncplay::test
