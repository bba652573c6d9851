// "Set": each sub-key, with its refusals, and the operator request.

#include "room_fixture.h"
#include "syncplay/managed/managed.h"

namespace hostdesk::syncplay::test {
namespace {

class SetTest : public RoomTest {
 protected:
  static constexpr const char* kSalt = "ABCDEFGHIJ";
  static constexpr const char* kPw = "AB-123-456";
  void SetUp() override {
    configure([](RoomConfig& c) { c.room_salt = kSalt; });
  }
  std::string managed(std::string_view base) { return controlled_room_name(base, kPw, kSalt); }
  bool set(TestConn& c, const json& value) { return send(c, json{{"Set", value}}); }
  void become_operator(TestConn& c) {
    set(c, {{"controllerAuth", {{"password", kPw}}}});
    drain_all();
  }
};

TEST_F(SetTest, RoomSubKey) {
  TestConn& a = login("alice", "one");
  set(a, {{"room", {{"name", "   "}}}});
  set(a, {{"room", "two"}});
  set(a, {{"room", {{"name", 5}}}});
  EXPECT_EQ(client(a).room, "one");
  EXPECT_TRUE(a.lines().empty());
  set(a, {{"room", {{"name", "  two "}}}});
  EXPECT_EQ(client(a).room, "two");
  EXPECT_FALSE(server.rooms().contains("one"));
}

TEST_F(SetTest, ReadySortsBeforeRoom) {
  TestConn& a = login("alice", "one");
  TestConn& b = login("bob", "one");
  set(a, {{"room", {{"name", "two"}}}, {"ready", {{"isReady", true}}}});
  // bob, left behind in "one", saw alice's readiness there first.
  const auto seen = b.lines();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"({"Set":{"ready":{"isReady":true,"manuallyInitiated":false,"username":"alice"}}})");
  EXPECT_EQ(seen[1], R"({"Set":{"user":{"alice":{"room":{"name":"two"}}}}})");
}

TEST_F(SetTest, FileSubKey) {
  TestConn& a = login("alice", "r");
  TestConn& b = login("bob", "elsewhere");
  set(a, {{"file", {{"name", std::string(300, 'n')}, {"duration", 12.5}, {"size", 10}}}});
  const std::string want = R"({"Set":{"user":{"alice":{"file":{"duration":12.5,"name":")" +
                           std::string(250, 'n') + R"(","size":10},"room":{"name":"r"}}}}})";
  EXPECT_EQ(a.lines(), std::vector<std::string>{want});
  EXPECT_EQ(b.lines(), std::vector<std::string>{want});  // not isolated: everyone
  for (const json& cleared : {json::object(), json("x"), json(nullptr)}) {
    set(a, {{"file", {{"name", "f"}}}});
    drain_all();
    set(a, {{"file", cleared}});
    EXPECT_FALSE(client(a).file.has_value()) << cleared.dump();
    EXPECT_TRUE(a.lines().empty());
  }
}

TEST_F(SetTest, OwnAndOperatorReadiness) {
  const std::string room = managed("movie");
  TestConn& op = login("op", room);
  TestConn& quiet = login_with([&] {
    json h = hello("quiet", room);
    h["features"] = {{"setOthersReadiness", true}};
    return h;
  }());
  TestConn& bob = login("bob", room);
  // Own readiness goes to the room.
  set(bob, {{"ready", {{"isReady", false}, {"manuallyInitiated", true}}}});
  EXPECT_EQ(op.lines(),
            std::vector<std::string>{
                R"({"Set":{"ready":{"isReady":false,"manuallyInitiated":true,"username":"bob"}}})"});
  drain_all();
  // A non-operator naming another user changes nothing.
  set(bob, {{"ready", {{"isReady", true}, {"username", "op"}}}});
  EXPECT_TRUE(op.lines().empty());
  EXPECT_FALSE(client(op).is_ready.has_value());

  become_operator(op);
  set(op, {{"ready", {{"isReady", true}, {"username", "bob"}}}});
  EXPECT_EQ(client(bob).is_ready, true);
  const std::string line =
      R"({"Set":{"ready":{"isReady":true,"manuallyInitiated":false,"setBy":"op","username":"bob"}}})";
  const std::string chat = R"({"Chat":{"message":"I have set bob as ready.","username":"op"}})";
  EXPECT_EQ(op.lines(), (std::vector<std::string>{line, chat}));
  EXPECT_EQ(quiet.lines(), std::vector<std::string>{line});  // sets others' readiness itself: no chat
  EXPECT_EQ(bob.lines(), (std::vector<std::string>{line, chat}));
  set(op, {{"ready", {{"username", "bob"}}}});
  EXPECT_EQ(bob.lines().back(), R"({"Chat":{"message":"I have set bob as not ready.","username":"op"}})");
  set(op, {{"ready", {{"username", "nobody"}}}});
  EXPECT_TRUE(bob.lines().empty());
}

TEST_F(SetTest, FeaturesSubKey) {
  TestConn& a = login_with(hello("alice", "r", true));
  set(a, {{"features", {{"x", 1}, {"corvanith", {{"protocol", 9}, {"junk", true}}}}}});
  EXPECT_EQ(client(a).features.dump(), R"({"corvanith":{"protocol":1},"x":1})");
  set(a, {{"features", "nope"}});
  EXPECT_EQ(client(a).features.dump(), R"({"corvanith":{"protocol":1},"x":1})");
  TestConn& b = login("bob", "r");
  set(b, {{"features", {{"corvanith", {{"protocol", 1}}}}}});
  EXPECT_EQ(client(b).features.dump(), "{}");
  EXPECT_TRUE(b.lines().empty());
}

// A client's "file" and "features" go out again in every List reply and
// file announcement: one larger than 64 KiB as written out is handled as one
// of the wrong shape. Numbers grow when written again (9e15 comes back as
// 9000000000000000.0), so a line under the line limit can carry one.
TEST_F(SetTest, StoredObjectsAreBoundedAsWrittenOut) {
  json growing = json::array();
  for (int i = 0; i < 12000; ++i) growing.push_back(9e15);  // "9e15," on the wire: 60 KB
  ASSERT_GT(growing.dump().size(), kMaxStoredJsonBytes);
  const json fits = {{"name", "f"}, {"pad", std::string(kMaxStoredJsonBytes - 40, 'x')}};
  ASSERT_LE(fits.dump().size(), kMaxStoredJsonBytes);

  TestConn& a = login_with(hello("alice", "r", true));
  TestConn& b = login("bob", "r");
  set(a, {{"file", fits}});
  EXPECT_EQ(client(a).file, fits);
  EXPECT_EQ(b.only("Set").size(), 1u);
  set(a, {{"file", {{"name", "f"}, {"n", growing}}}});
  EXPECT_FALSE(client(a).file.has_value()) << "cleared, as a file of the wrong shape";
  EXPECT_TRUE(b.lines().empty());

  set(a, {{"features", {{"x", 1}}}});
  set(a, {{"features", {{"x", 2}, {"n", growing}}}});
  EXPECT_EQ(client(a).features.dump(), R"({"corvanith":{"protocol":1},"x":1})") << "ignored";

  // At login: too large features announce nothing and are stored empty.
  json h = hello("carol", "r", true);
  h["features"]["n"] = growing;
  EXPECT_FALSE(hello_client_protocol(false, h).has_value());
  TestConn& c = login_with(h);
  EXPECT_FALSE(client(c).session.has_value());
  EXPECT_EQ(client(c).features, json::object());
}

TEST_F(SetTest, PlaylistLimits) {
  TestConn& a = login("alice", "r");
  auto names = [](std::size_t n, std::size_t len) {
    return std::vector<std::string>(n, std::string(len, 'x'));
  };
  struct Case {
    const char* name;
    json value;
    bool accepted;
  };
  json with_number = {{"files", {"a", 1}}};
  std::vector<std::string> exact = names(250, 40);
  std::vector<std::string> over = exact;
  over[7] += "y";
  const std::vector<Case> cases = {
      {"250 entries of 40 characters", {{"files", exact}}, true},
      {"one character more", {{"files", over}}, false},
      {"251 entries", {{"files", names(251, 1)}}, false},
      {"an entry that is a number", with_number, false},
      {"one entry of 10000 characters",
       {{"files", std::vector<std::string>(1, std::string(10000, 'x'))}},
       true},
      {"no files", json::object(), true},
  };
  for (const auto& c : cases) {
    set(a, {{"playlistChange", {{"files", {"before"}}}}});
    drain_all();
    set(a, {{"playlistChange", c.value}});
    const auto got = a.messages();
    ASSERT_FALSE(got.empty()) << c.name;
    if (c.accepted) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0]["Set"]["playlistChange"]["user"], "alice") << c.name;
      EXPECT_EQ(room("r").playlist.size(), c.value.value("files", json::array()).size()) << c.name;
    } else {
      // The sender gets the room's playlist and position back, named after the room.
      ASSERT_EQ(got.size(), 2u) << c.name;
      EXPECT_EQ(got[0].dump(), R"({"Set":{"playlistChange":{"files":["before"],"user":"r"}}})") << c.name;
      EXPECT_EQ(got[1].dump(), R"({"Set":{"playlistIndex":{"index":null,"user":"r"}}})") << c.name;
    }
  }
  // Characters, not bytes: 10000 two-byte letters pass, one more does not.
  drain_all();
  std::string two_byte;
  for (int i = 0; i < 10000; ++i) two_byte += "\xC3\xA9";
  set(a, {{"playlistChange", {{"files", {two_byte}}}}});
  EXPECT_EQ(a.messages().size(), 1u);
  set(a, {{"playlistChange", {{"files", {two_byte + "x"}}}}});
  EXPECT_EQ(a.messages().size(), 2u);
}

TEST_F(SetTest, ManagedRoomControl) {
  const std::string room = managed("movie");
  TestConn& op = login("op", room);
  TestConn& guest = login("guest", room);
  become_operator(op);
  EXPECT_TRUE(server.may_control(op.id));
  EXPECT_FALSE(server.may_control(guest.id));

  set(guest, {{"playlistIndex", {{"index", 3}}}});
  EXPECT_EQ(guest.lines(),
            std::vector<std::string>{R"({"Set":{"playlistIndex":{"index":null,"user":")" + room + R"("}}})"});
  EXPECT_TRUE(op.lines().empty());
  set(op, {{"playlistIndex", {{"index", 3}}}});
  const std::string from_op = R"({"Set":{"playlistIndex":{"index":3,"user":"op"}}})";
  EXPECT_EQ(guest.lines(), std::vector<std::string>{from_op});
  EXPECT_EQ(op.lines(), std::vector<std::string>{from_op});
  set(guest, {{"playlistChange", {{"files", {"x"}}}}});
  EXPECT_EQ(guest.lines().size(), 2u);
  EXPECT_TRUE(server.rooms().find(room)->second.playlist.empty());

  // The last member leaving removes the room; a newcomer must prove the password again.
  server.remove_client(op.id);
  server.remove_client(guest.id);
  EXPECT_FALSE(server.rooms().contains(room));
  TestConn& back = login("op2", room);
  EXPECT_FALSE(server.is_operator(back.id));
}

TEST_F(SetTest, ControllerAuth) {
  TestConn& a = login("alice", "movie");
  TestConn& b = login("bob", "other");
  auto auth = [&](const json& value) {
    set(a, {{"controllerAuth", value}});
    return std::pair{a.lines(), b.lines()};
  };
  const std::string fail_movie =
      R"({"Set":{"controllerAuth":{"room":"movie","success":false,"user":"alice"}}})";

  // An ordinary room: the sender alone learns the managed-room name.
  auto [mine, theirs] = auth({{"password", kPw}});
  const std::string issued = managed("movie");
  EXPECT_EQ(mine,
            std::vector<std::string>{R"({"Set":{"newControlledRoom":{"password":"AB-123-456","roomName":")" +
                                     issued + R"("}}})"});
  EXPECT_TRUE(theirs.empty());
  EXPECT_EQ(issued.size(), 1 + 5 + 1 + 12u);

  // Wrong password form: the room members hear of it.
  std::tie(mine, theirs) = auth({{"password", "ab-123-456"}});
  EXPECT_EQ(mine, std::vector<std::string>{fail_movie});
  EXPECT_TRUE(theirs.empty());

  // A managed name other than the current room: the audience hears of it.
  std::tie(mine, theirs) = auth({{"password", kPw}, {"room", issued}});
  EXPECT_EQ(mine, std::vector<std::string>{fail_movie});
  EXPECT_EQ(theirs, std::vector<std::string>{fail_movie});

  set(a, {{"room", {{"name", issued}}}});
  drain_all();
  const std::string ok =
      R"({"Set":{"controllerAuth":{"room":")" + issued + R"(","success":true,"user":"alice"}}})";
  for (int i = 0; i < 2; ++i) {
    std::tie(mine, theirs) = auth({{"password", kPw}});
    EXPECT_EQ(mine, std::vector<std::string>{ok});
    EXPECT_EQ(theirs, std::vector<std::string>{ok});
  }
  EXPECT_EQ(room(issued).operators, std::vector<ConnId>{a.id});  // once

  // Managed rooms off: the sender alone, always false.
  configure([](RoomConfig& c) { c.managed_rooms = false; });
  std::tie(mine, theirs) = auth({{"password", kPw}});
  EXPECT_EQ(mine.size(), 1u);
  EXPECT_NE(mine[0].find(R"("success":false)"), std::string::npos);
  EXPECT_TRUE(theirs.empty());
}

TEST_F(SetTest, IssuedNamesOfLongRoomsCanBeJoinedAndProved) {
  TestConn& a = login("alice", std::string(30, 'l'));
  set(a, {{"controllerAuth", {{"password", kPw}}}});
  const auto issued = a.only("Set");
  ASSERT_EQ(issued.size(), 1u);
  const std::string name = issued[0]["Set"]["newControlledRoom"]["roomName"];
  EXPECT_EQ(name.size(), 35u);  // "+", 21 characters, ":", 12
  set(a, {{"room", {{"name", name}}}});
  EXPECT_EQ(client(a).room, name);  // not cut by the join
  EXPECT_TRUE(room(name).controlled);
  set(a, {{"controllerAuth", {{"password", kPw}}}});
  EXPECT_TRUE(server.is_operator(a.id));
}

TEST_F(SetTest, OperatorPasswordGuessesAreLimited) {
  const std::string room = managed("movie");
  auto guess = [&](TestConn& c, const char* pw) {
    set(c, {{"controllerAuth", {{"password", pw}}}});
    const auto lines = c.lines();
    return !lines.empty() && lines.back().find(R"("success":true)") != std::string::npos;
  };
  // Five failures on one connection: even the right password is then refused.
  TestConn& a = login_with(hello("alice", room), std::nullopt, true, "198.51.100.7");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(guess(a, "ZZ-000-000"));
  EXPECT_FALSE(guess(a, kPw));
  EXPECT_FALSE(server.is_operator(a.id));

  // Another connection from the same address still has attempts left in the minute.
  TestConn& b = login_with(hello("bob", room), std::nullopt, true, "198.51.100.7");
  EXPECT_TRUE(guess(b, kPw));

  // Twenty per address per minute, across reconnections.
  for (int n = 0; n < 3; ++n) {
    TestConn& c = login_with(hello("c" + std::to_string(n), room), std::nullopt, true, "203.0.113.5");
    for (int i = 0; i < 5; ++i) guess(c, "ZZ-000-000");
    server.remove_client(c.id);
  }
  TestConn& d = login_with(hello("d", room), std::nullopt, true, "203.0.113.5");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(guess(d, "ZZ-000-000"));  // 20 failures now
  TestConn& e = login_with(hello("e", room), std::nullopt, true, "203.0.113.5");
  EXPECT_FALSE(guess(e, kPw));  // address exhausted: answered like a wrong password
  // Asking for names of other rooms draws on the same allowance.
  set(e, {{"controllerAuth", {{"password", kPw}, {"room", "plain"}}}});
  EXPECT_EQ(e.lines(), std::vector<std::string>{R"({"Set":{"controllerAuth":{"room":")" + room +
                                                R"(","success":false,"user":"e"}}})"});
  advance(60);
  EXPECT_TRUE(guess(e, kPw));
  // Another address was never limited.
  TestConn& f = login_with(hello("f", room), std::nullopt, true, "192.0.2.200");
  EXPECT_TRUE(guess(f, kPw));
}

}  // namespace
}  // namespace hostdesk::syncplay::test
