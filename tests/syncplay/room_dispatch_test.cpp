// Message dispatch: key order, "Error", unknown keys, extension sub-commands
// and the three requests that reach outside services.

#include "room_fixture.h"

namespace hostdesk::syncplay::test {
namespace {

// Feeds parsed client messages to RoomServer::handle_message and checks what comes out: the
// returned flag, the lines queued for clients, and the effects that stand for work outside the
// server. Tests log clients in through RoomTest, clear the lines and effects the login left, then
// send. A request that is refused answers its sender with a line; an accepted invite or
// authorization answers nothing and shows up in take_effects instead. Both reads empty what they
// read, so each check sees only what happened since the last one.
class DispatchTest : public RoomTest {
 protected:
  void share_plex() { server.set_plex(PlexDescriptor{"m1", "Plex", {}, false}); }
  void share_jellyfin() { server.set_jellyfin(JellyfinDescriptor{"j1", "Jelly", {}, true}); }
  std::vector<RoomEffect> effects() { return server.take_effects(); }
};

TEST_F(DispatchTest, KeysAreHandledInByteOrder) {
  TestConn& a = login("alice", "r");
  // "Chat" sorts before "List": the chat line comes first.
  EXPECT_TRUE(send(a, R"({"List":null,"Chat":"hi"})"));
  const auto lines = a.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"Chat":{"message":"hi","username":"alice"}})");
  EXPECT_TRUE(lines[1].starts_with(R"({"List":)"));

  // "Error" ends the dispatch: "Set" after it is never reached.
  EXPECT_FALSE(send(a, R"({"Set":{"file":{"name":"x"}},"Error":{"message":"bye"}})"));
  // A false return does not drop the client from the server's table: client() would throw for a
  // missing id, and alice still receives bob's chat below.
  EXPECT_FALSE(client(a).file.has_value());
  // "Chat" before "Error" is still handled.
  TestConn& b = login("bob", "r");
  EXPECT_FALSE(send(b, R"({"Error":"x","Chat":"last words"})"));
  EXPECT_EQ(a.lines(), (std::vector<std::string>{R"({"Chat":{"message":"last words","username":"bob"}})"}));
}

TEST_F(DispatchTest, IgnoredAndUnknownKeysKeepTheConnection) {
  TestConn& a = login("alice", "r");
  // The list covers a second Hello, a TLS request, an unknown key, an extension request from a
  // client that announced no extension, and an empty object.
  for (const char* line :
       {R"({"Hello":{"username":"x","room":{"name":"y"},"version":"1"}})", R"({"TLS":{"startTLS":"send"}})",
        R"({"Bogus":1})", R"({"Corvanith":{"plexInvite":{"username":"x"}}})", R"({})"}) {
    EXPECT_TRUE(send(a, line)) << line;
  }
  EXPECT_TRUE(a.lines().empty());  // a plain client's extension lines are ignored silently
  // The repeated Hello asked for room "y"; still being in "r" shows it was ignored and not treated
  // as a new login.
  EXPECT_EQ(client(a).room, "r");
  // Ids are handed out from 1 upwards, so 77 belongs to nobody here.
  EXPECT_FALSE(server.handle_message(77, json::object(), now));  // not logged in
}

TEST_F(DispatchTest, PlexInvite) {
  TestConn& a = login_with(hello("alice", "r", true));
  server.take_effects();  // the join's
  // An empty result means no reply came, which is how an accepted invite looks from the client's
  // side. Reading drains the queue, so a reply is never mistaken for that of a later call.
  auto invite = [&](const json& name) {
    send(a, json{{"Corvanith", {{"plexInvite", {{"username", name}}}}}});
    auto replies = a.only("Corvanith");
    return replies.empty() ? std::string() : replies[0]["Corvanith"]["plexInvite"].dump();
  };
  EXPECT_EQ(invite("joe"), R"({"error":"Plex sharing is off on this server","ok":false})");
  // While sharing is off, a malformed name gets the same answer as a good one: the switch is
  // tested before the name.
  EXPECT_EQ(invite("bad name!"), R"({"error":"Plex sharing is off on this server","ok":false})");
  share_plex();
  drain_all();
  const std::string missing = R"({"error":"No Plex account user name was given","ok":false})";
  // Refused are an inner space, a "!", empty text, a non-string and a name of 101 characters.
  for (const json& bad : {json("a b"), json("joe!"), json(""), json(5), json(std::string(101, 'a'))}) {
    EXPECT_EQ(invite(bad), missing) << bad.dump();
  }
  EXPECT_TRUE(effects().empty());  // refusals record no attempt and queue nothing
  // Three accepted invites fill the connection's window. The seven refusals before them, two for
  // sharing being off and five for bad names, took no place in it. Outer spaces are trimmed, as
  // the first queued request shows, and letters outside ASCII are accepted.
  for (const char* ok : {"  joe@example.com  ", "j.o_e-+1", "\xC3\xA9t\xC3\xA9"})
    EXPECT_EQ(invite(ok), "") << ok;
  EXPECT_EQ(invite("late"), R"({"error":"Too many attempts; wait a minute","ok":false})");
  const auto queued = effects();
  ASSERT_EQ(queued.size(), 3u);
  const auto& first = std::get<PlexInviteRequest>(queued[0]);
  EXPECT_EQ(first.plex_user, "joe@example.com");
  EXPECT_EQ(first.username, "alice");
  // The window is one minute from the first attempt, on the monotonic clock.
  advance(59.9);
  EXPECT_NE(invite("x"), "");
  advance(0.1);
  EXPECT_EQ(invite("x"), "");
}

TEST_F(DispatchTest, AttemptWindowIgnoresWallClockJumps) {
  TestConn& a = login_with(hello("alice", "r", true));
  share_jellyfin();
  drain_all();
  server.take_effects();
  // Five codes is what one connection may send per window; the sixth below is the one refused.
  for (int i = 0; i < 5; ++i) send(a, R"({"Corvanith":{"jellyfinAuthorize":{"code":"123456"}}})");
  // Setting the system clock forward an hour does not reopen the window.
  clock.set_wall(clock.now_wall() + std::chrono::hours(1));
  // advance() is avoided on purpose: it would move the monotonic clock too and reopen the window.
  // Here just the wall time and the time passed with each message jump.
  now += 3600;
  send(a, R"({"Corvanith":{"jellyfinAuthorize":{"code":"123456"}}})");
  auto replies = a.only("Corvanith");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(
      replies[0].dump(),
      R"({"Corvanith":{"jellyfinAuthorize":{"code":"123456","error":"Too many attempts; wait a minute","ok":false}}})");
  EXPECT_EQ(effects().size(), 5u);
}

TEST_F(DispatchTest, QuickConnectCodes) {
  TestConn& a = login_with(hello("alice", "r", true));
  server.take_effects();
  auto authorize = [&](const json& value) {
    send(a, json{{"Corvanith", {{"jellyfinAuthorize", value}}}});
    auto replies = a.only("Corvanith");
    return replies.empty() ? std::string() : replies[0]["Corvanith"]["jellyfinAuthorize"].dump();
  };
  // The reply echoes the code after cleaning, so "12-34" comes back as "1234" even though sharing
  // is off.
  EXPECT_EQ(authorize({{"code", "12-34"}}),
            R"({"code":"1234","error":"Jellyfin sharing is off on this server","ok":false})");
  share_jellyfin();
  drain_all();
  // With no digit left after cleaning there is no code; a bare string in place of the object, as
  // in the next call, counts as none either.
  EXPECT_EQ(authorize({{"code", "-- ..!"}}), R"({"code":"","error":"No Quick Connect code","ok":false})");
  EXPECT_EQ(authorize("123"), R"({"code":"","error":"No Quick Connect code","ok":false})");
  EXPECT_EQ(authorize({{"code", "12 - 34 - 56"}}), "");
  // 40 digits are not refused but cut to 32, as the second queued request shows.
  EXPECT_EQ(authorize({{"code", std::string(40, '7')}}), "");
  const auto queued = effects();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(std::get<QuickConnectRequest>(queued[0]).code, "123456");
  EXPECT_EQ(std::get<QuickConnectRequest>(queued[1]).code, std::string(32, '7'));
}

TEST_F(DispatchTest, QuickConnectApprovalsAreLimitedForTheWholeServer) {
  share_jellyfin();
  std::vector<TestConn*> clients;
  // Sharing was switched on before these logins, and each login drains every queue, so no further
  // drain is needed.
  for (int i = 0; i < 7; ++i) clients.push_back(&login_with(hello("user" + std::to_string(i), "r", true)));
  server.take_effects();
  auto authorize = [&](TestConn& c) {
    send(c, R"({"Corvanith":{"jellyfinAuthorize":{"code":"123456"}}})");
    auto replies = c.only("Corvanith");
    return replies.empty() ? std::string() : replies[0]["Corvanith"]["jellyfinAuthorize"]["error"].get<std::string>();
  };
  // Six connections use their five each: the server lets 30 through in all,
  // and a seventh, fresh connection is refused as well.
  std::vector<std::string> refused;
  // 6 connections times 5 codes makes 30 empty results, one for each accepted code.
  for (int i = 0; i < 6; ++i)
    for (int n = 0; n < 5; ++n) refused.push_back(authorize(*clients[i]));
  EXPECT_EQ(refused, std::vector<std::string>(30, ""));
  EXPECT_EQ(authorize(*clients[6]), "Too many attempts; wait a minute");
  const auto queued = effects();
  ASSERT_EQ(queued.size(), 30u);
  EXPECT_EQ(std::get<QuickConnectRequest>(queued[0]).username, "user0");
  EXPECT_EQ(std::get<QuickConnectRequest>(queued[29]).username, "user5");
  // A refusal by the server's window takes nothing from the connection's own.
  advance(60);
  // A minute later the server's window has room again. Five pass, and the sixth is stopped by the
  // connection's own limit, as the server has let just five of its 30 through since.
  for (int n = 0; n < 5; ++n) EXPECT_EQ(authorize(*clients[6]), "") << n;
  EXPECT_EQ(authorize(*clients[6]), "Too many attempts; wait a minute");
  EXPECT_EQ(effects().size(), 5u);
}

TEST_F(DispatchTest, UploadFailedAndUnknownSubCommands) {
  TestConn& a = login_with(hello("alice", "r", true));
  server.take_effects();
  // "aaa" sorts before "uploadFailed" and "zzz" after it, so an unknown sub-command neither ends
  // the dispatch nor costs the known one its turn.
  EXPECT_TRUE(send(
      a,
      json{{"Corvanith",
            {{"zzz", 1}, {"uploadFailed", {{"id", "u1"}, {"error", std::string(250, 'e')}}}, {"aaa", 2}}}}));
  // A payload that is no object still queues an effect, with an empty id; a "Corvanith" value that
  // is no object, as in the next call, queues nothing.
  EXPECT_TRUE(send(a, R"({"Corvanith":{"uploadFailed":7}})"));
  EXPECT_TRUE(send(a, R"({"Corvanith":"not an object"})"));
  EXPECT_TRUE(a.lines().empty());
  const auto queued = effects();
  ASSERT_EQ(queued.size(), 2u);
  const auto& u = std::get<UploadFailed>(queued[0]);
  EXPECT_EQ(u.upload_id, "u1");
  // The client's error text is cut from 250 to 200 characters.
  EXPECT_EQ(u.error, std::string(200, 'e'));
  EXPECT_EQ(std::get<UploadFailed>(queued[1]).upload_id, "");
}

TEST_F(DispatchTest, VoiceWithoutARelayIsDisabled) {
  TestConn& a = login_with(hello("alice", "r", true));
  EXPECT_TRUE(send(
      a,
      R"({"Corvanith":{"voiceJoin":{"version":1,"mux":true},"voiceLeave":null,"voiceActivity":{"speaking":true}}})"));
  // Three sub-commands produce one line: only the join is answered, while leaving and activity
  // without a voice session pass silently.
  EXPECT_EQ(
      a.lines(),
      (std::vector<std::string>{
          R"({"Corvanith":{"voiceClosed":{"message":"voice disabled on this server","reason":"disabled"}}})"}));
}

}  // namespace
}  // namespace hostdesk::syncplay::test
