// Room settings ("roomSettings") and file offers ("offer").

#include "room_fixture.h"
#include "syncplay/managed/managed.h"

namespace hostdesk::syncplay::test {
namespace {

class RoomSettingsTest : public RoomTest {
 protected:
  // The payload goes in as given, with no checks here, so tests can send wrong types and empty
  // objects through the same path as valid settings.
  void settings(TestConn& c, const json& payload) {
    send(c, json{{"Corvanith", {{"roomSettings", payload}}}});
  }
  // Effects left over from earlier messages are taken and dropped first, so the list read after
  // the send belongs to this offer alone. Exactly one effect is required and it must be a
  // FilesOffered: at(0) throws on an empty list and std::get throws on another alternative.
  std::vector<FileOffer> offer(TestConn& c, const json& payload) {
    server.take_effects();
    send(c, json{{"Corvanith", {{"offer", payload}}}});
    auto effects = server.take_effects();
    EXPECT_EQ(effects.size(), 1u);
    auto& f = std::get<FilesOffered>(effects.at(0));
    EXPECT_EQ(f.room, client(c).room);
    return f.files;
  }
};

TEST_F(RoomSettingsTest, AnyMemberOfAnOrdinaryRoom) {
  TestConn& a = login_with(hello("alice", "r", true));
  TestConn& b = login_with(hello("bob", "r", true));
  TestConn& p = login("plain", "r");
  // Before anyone has set anything, the room reports the defaults, with a null setBy.
  EXPECT_EQ(server.room_settings_json("r").dump(), R"({"autoSkip":false,"setBy":null})");
  settings(a, {{"autoSkip", true}});
  const std::string want = R"({"Corvanith":{"roomSettings":{"autoSkip":true,"setBy":"alice"}}})";
  EXPECT_EQ(a.lines(), std::vector<std::string>{want});
  EXPECT_EQ(b.lines(), std::vector<std::string>{want});
  // The member who joined through the plain login is in the same room but is sent nothing.
  EXPECT_TRUE(p.lines().empty());
  // A value that is not a boolean leaves autoSkip at true, yet the message still counts: setBy
  // moves to bob and the result is broadcast.
  settings(b, {{"autoSkip", "yes"}});
  EXPECT_EQ(a.lines(),
            std::vector<std::string>{R"({"Corvanith":{"roomSettings":{"autoSkip":true,"setBy":"bob"}}})"});
  // Settings outlive the room.
  for (TestConn* t : {&a, &b, &p}) server.remove_client(t->id);
  EXPECT_EQ(server.room_settings_json("r").dump(), R"({"autoSkip":true,"setBy":"bob"})");
}

TEST_F(RoomSettingsTest, ManagedRoomNonOperatorGetsTheCurrentValues) {
  configure([](RoomConfig& c) { c.room_salt = "SALTSALTSA"; });
  // The name is derived with the same salt the server was just configured with; with another salt
  // the server would not recognise it as a managed room.
  const std::string name = controlled_room_name("m", "AB-123-456", "SALTSALTSA");
  TestConn& g = login_with(hello("guest", name, true));
  TestConn& other = login_with(hello("other", name, true));
  // The guest never sent controllerAuth, so nothing is stored. The answer goes to the sender alone
  // and carries the unchanged defaults.
  settings(g, {{"autoSkip", true}});
  EXPECT_EQ(g.lines(),
            std::vector<std::string>{R"({"Corvanith":{"roomSettings":{"autoSkip":false,"setBy":null}}})"});
  EXPECT_TRUE(other.lines().empty());
}

TEST_F(RoomSettingsTest, PruningAt500Entries) {
  TestConn& a = login_with(hello("alice", "live", true));
  settings(a, {{"autoSkip", true}});
  // "live" plus "gone0" to "gone498" makes 500 entries. Each move empties the room alice was in,
  // while its settings entry stays behind for the pruning to find.
  for (int i = 0; i < 499; ++i) {
    send(a, json{{"Set", {{"room", {{"name", "gone" + std::to_string(i)}}}}}});
    // An empty payload is enough to create an entry.
    settings(a, json::object());
  }
  send(a, json{{"Set", {{"room", {{"name", "live"}}}}}});
  // A second member has to stay in "live"; otherwise alice's move to "fresh" would empty it and
  // its entry would be pruned too.
  TestConn& keeper = login_with(hello("keeper", "live", true));
  (void)keeper;
  ASSERT_EQ(server.room_settings().size(), 500u);
  settings(a, json::object());  // existing entry: no pruning
  EXPECT_EQ(server.room_settings().size(), 500u);
  // "fresh" has no entry yet, so adding it at 500 triggers the pruning.
  send(a, json{{"Set", {{"room", {{"name", "fresh"}}}}}});
  settings(a, json::object());
  // "live" still exists (keeper), "fresh" is new; the rooms that emptied are gone.
  EXPECT_EQ(server.room_settings().size(), 2u);
  EXPECT_TRUE(server.room_settings().contains("live"));
  EXPECT_TRUE(server.room_settings().contains("fresh"));
}

TEST_F(RoomSettingsTest, FileOffers) {
  TestConn& a = login_with(hello("alice", "r", true));
  const std::string hash(64, 'a');
  // Starts from a valid item and replaces just the given keys, so each case differs from a valid
  // offer in one field.
  auto item = [&](json overrides) {
    json i = {{"name", "movie.mkv"}, {"size", 100}, {"quickHash", hash}, {"duration", 12.5}};
    // item({}) passes a JSON null, and update() throws on anything but an object.
    if (overrides.is_object()) i.update(overrides);
    return i;
  };
  struct Case {
    const char* name;
    json item;
    std::optional<FileOffer> want;
  };
  std::string upper = hash;
  upper[0] = 'A';
  // nullopt means the whole item is dropped. Name, size and hash can cause that, but a bad
  // duration cannot: text becomes 0.0 and -3 passes through. Trimming comes before the cut, so the
  // name of 302 characters with its outer spaces yields 250 n's and no leading space.
  const std::vector<Case> cases = {
      {"valid", item({}), FileOffer{"movie.mkv", 100, hash, 12.5}},
      {"size 0", item({{"size", 0}}), std::nullopt},
      {"size negative", item({{"size", -5}}), std::nullopt},
      {"size fraction", item({{"size", 1.5}}), std::nullopt},
      {"size text", item({{"size", "10"}}), std::nullopt},
      {"hash in capitals", item({{"quickHash", upper}}), FileOffer{"movie.mkv", 100, hash, 12.5}},
      {"hash of 63", item({{"quickHash", hash.substr(1)}}), std::nullopt},
      {"hash of 65", item({{"quickHash", hash + "a"}}), std::nullopt},
      {"hash with g", item({{"quickHash", "g" + hash.substr(1)}}), std::nullopt},
      {"blank name", item({{"name", "   "}}), std::nullopt},
      {"name trimmed and cut", item({{"name", " " + std::string(300, 'n') + " "}}),
       FileOffer{std::string(250, 'n'), 100, hash, 12.5}},
      {"negative duration", item({{"duration", -3}}), FileOffer{"movie.mkv", 100, hash, -3.0}},
      {"duration text", item({{"duration", "9"}}), FileOffer{"movie.mkv", 100, hash, 0.0}},
      {"not an object", json("x"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_file_offer(c.item), c.want) << c.name;

  // Bad items are skipped, the rest stay; 250 valid items give the first 200.
  json files = json::array({item({{"size", 0}}), item({{"name", "keep"}})});
  EXPECT_EQ(offer(a, {{"files", files}}).size(), 1u);
  json many = json::array();
  for (int i = 0; i < 250; ++i) many.push_back(item({{"name", std::to_string(i)}}));
  const auto got = offer(a, {{"files", many}});
  ASSERT_EQ(got.size(), 200u);
  // Names run from "0" to "249", so a last name of "199" shows that the cap keeps the front of the
  // list in order.
  EXPECT_EQ(got.back().name, "199");
  // A missing or non-array "files" still produces one effect, with an empty list; offer() would
  // fail if there were none.
  EXPECT_TRUE(offer(a, json::object()).empty());
  EXPECT_TRUE(offer(a, {{"files", "x"}}).empty());
  EXPECT_TRUE(a.lines().empty());  // no reply
}

}  // namespace
}  // namespace hostdesk::syncplay::test
