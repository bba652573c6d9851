// "List", "Chat" and who hears what.

#include "room_fixture.h"

namespace hostdesk::syncplay::test {
namespace {

// Checks what a List request returns, whom a Chat line reaches, and the connection lists the
// server gives for a client. Isolation narrows both the List reply and the audience to the
// requester's room, while chat stays within the room in either mode. The tests switch settings on
// a running server, so clients already logged in must see the new rule at once.
class ListChatTest : public RoomTest {};

TEST_F(ListChatTest, ListShowsRoomsByIsolationAndFeaturesByRequester) {
  TestConn& plain = login("plain", "A");
  TestConn& ext = login_with(hello("ext", "B", true));
  send(ext, R"({"Set":{"ready":{"isReady":true}}})");
  send(ext, R"({"Set":{"file":{"name":"movie.mkv","size":3}}})");
  drain_all();

  // The value sent with List does not matter: null, an array and an object are all answered.
  send(plain, R"({"List":null})");
  EXPECT_EQ(plain.lines(),
            std::vector<std::string>{
                R"({"List":{"A":{"plain":{"controller":false,"features":{},"file":{},"isReady":null}},)"
                R"("B":{"ext":{"controller":false,"features":{"sharedPlaylists":true},)"
                R"("file":{"name":"movie.mkv","size":3},"isReady":true}}}})"});
  send(ext, R"({"List":[1,2]})");
  const auto seen = ext.only("List");
  ASSERT_EQ(seen.size(), 1u);
  // The same client's features differ by who asks: ext sees the corvanith entry that plain's reply
  // left out.
  EXPECT_EQ(seen[0]["List"]["B"]["ext"]["features"].dump(),
            R"({"corvanith":{"protocol":1},"sharedPlaylists":true})");

  configure([](RoomConfig& c) { c.isolate_rooms = true; });
  send(plain, R"({"List":{}})");
  const auto isolated = plain.only("List");
  ASSERT_EQ(isolated.size(), 1u);
  EXPECT_EQ(isolated[0]["List"].size(), 1u);
  EXPECT_TRUE(isolated[0]["List"].contains("A"));
}

TEST_F(ListChatTest, ChatGoesToTheRoomCutToTheLimit) {
  configure([](RoomConfig& c) { c.max_chat_message_length = 150; });
  TestConn& a = login("alice", "r");
  TestConn& b = login("bob", "r");
  TestConn& c = login("carol", "other");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xC3\xA9";  // 200 characters, 400 bytes
  send(a, json{{"Chat", text}});
  // The limit counts characters: 150 two-byte letters, 300 bytes, must survive. A cut at 150 bytes
  // would leave 75.
  std::string cut;
  for (int i = 0; i < 150; ++i) cut += "\xC3\xA9";
  const std::string want = R"({"Chat":{"message":")" + cut + R"(","username":"alice"}})";
  EXPECT_EQ(a.lines(), std::vector<std::string>{want});
  EXPECT_EQ(b.lines(), std::vector<std::string>{want});
  EXPECT_TRUE(c.lines().empty());  // another room, whatever isolation says

  // An empty text is still a message and is passed on, while a number is dropped without an
  // answer.
  send(a, R"({"Chat":""})");
  EXPECT_EQ(b.lines(), std::vector<std::string>{R"({"Chat":{"message":"","username":"alice"}})"});
  send(a, R"({"Chat":5})");
  EXPECT_TRUE(b.lines().empty());
  // alice has not yet read the echo of her empty message, which would spoil the check for silence
  // below.
  drain_all();
  configure([](RoomConfig& cfg) { cfg.disable_chat = true; });
  send(a, R"({"Chat":"hello?"})");
  EXPECT_TRUE(a.lines().empty());
  EXPECT_TRUE(b.lines().empty());
}

TEST_F(ListChatTest, AudienceOrder) {
  TestConn& a = login("a", "r1");
  TestConn& b = login("b", "r2");
  TestConn& c = login("c", "r1");
  // The order is that of login, not grouped by room, and the asking client is included.
  EXPECT_EQ(server.audience(c.id), (std::vector<ConnId>{a.id, b.id, c.id}));
  EXPECT_EQ(server.room_members(c.id), (std::vector<ConnId>{a.id, c.id}));
  configure([](RoomConfig& cfg) { cfg.isolate_rooms = true; });
  EXPECT_EQ(server.audience(c.id), (std::vector<ConnId>{a.id, c.id}));
  EXPECT_TRUE(server.room_members(999).empty());
}

}  // namespace
}  // namespace hostdesk::syncplay::test
