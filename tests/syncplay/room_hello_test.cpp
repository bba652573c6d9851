// Hello: reading it, admission, passwords, name clashes and cuts, and the
// exact lines a client gets when it logs in.

#include "room_fixture.h"
#include "syncplay/room/room_crypto.h"

namespace hostdesk::syncplay::test {
namespace {

// Checks login at both of its stages: admission_error judges a Hello and returns a verdict, while
// handle_hello judges it again, registers the client and queues its first lines. The early tests
// run tables through the first stage with the help of error_of; the later ones log clients in and
// compare the queued lines and the stored client. Settings changed by configure() stay for the
// rest of a test, and so do admitted clients, so the order of table rows can matter.
class HelloTest : public RoomTest {};

// Flattens the verdict to one string so that tables can compare it. A refusal gives its text, a
// required handshake gives its mode, as in "handshake:approved", and whatever remains counts as
// admitted.
std::string error_of(const Admission& a) {
  if (auto* r = std::get_if<Refuse>(&a)) return r->text;
  if (auto* h = std::get_if<NeedDeviceHandshake>(&a))
    return std::string("handshake:") + std::string(access_mode_name(h->access));
  return "admit";
}

TEST_F(HelloTest, MalformedHellosAreRefused) {
  // Each row breaks one thing. A "realversion" of the wrong type refuses the Hello even with a
  // valid "version" beside it, and names made of spaces or tabs count as missing.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not an object", "[1]"},
      {"no username", R"({"room":{"name":"r"},"version":"1"})"},
      {"blank username", R"({"username":" \t","room":{"name":"r"},"version":"1"})"},
      {"username not text", R"({"username":5,"room":{"name":"r"},"version":"1"})"},
      {"room not object", R"({"username":"a","room":"r","version":"1"})"},
      {"room without name", R"({"username":"a","room":{},"version":"1"})"},
      {"blank room name", R"({"username":"a","room":{"name":"  "},"version":"1"})"},
      {"no version", R"({"username":"a","room":{"name":"r"}})"},
      {"realversion a number", R"({"username":"a","room":{"name":"r"},"realversion":1,"version":"1"})"},
      {"version a number", R"({"username":"a","room":{"name":"r"},"version":1.7})"},
  };
  for (const auto& [name, text] : cases) {
    const json h = json::parse(text);
    EXPECT_EQ(error_of(server.admission_error(h, true)), "Not enough Hello arguments") << name;
    // handle_hello is called directly because login_with expects success. Both stages must give
    // the same text.
    auto q = OutboundQueue::make();
    auto r = server.handle_hello(99, h, q.sender, std::nullopt, now);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Not enough Hello arguments") << name;
  }
  // No refused Hello may leave a client behind under id 99.
  EXPECT_TRUE(server.clients().empty());
  // "version" alone is enough when "realversion" is absent.
  EXPECT_EQ(error_of(server.admission_error(
                json::parse(R"({"username":"a","room":{"name":"r"},"version":"1"})"), true)),
            "admit");
}

TEST_F(HelloTest, PasswordCheck) {
  // Clients send the MD5 of the password in hex, not the password itself, which is why the plain
  // "secret" is a wrong password below.
  const std::string digest = md5_hex("secret");
  std::string upper = digest;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<json> password;
    std::string want;
  };
  // Missing, empty and non-text passwords all count as not given; any other text is compared and
  // can be wrong. The digest with a "0" appended fails, so a matching prefix is not enough, while
  // the upper-case digest passes because the case of hex digits does not matter.
  const std::vector<Case> cases = {
      {std::nullopt, "Password required"},
      {json(""), "Password required"},
      {json(5), "Password required"},
      {json("secret"), "Wrong password supplied"},
      {json(digest + "0"), "Wrong password supplied"},
      {json(digest), "admit"},
      {json(upper), "admit"},
  };
  configure([](RoomConfig& c) {
    c.access = AccessMode::password_only;
    c.password = "secret";
  });
  ASSERT_EQ(server.password_digest(), digest);
  for (const auto& c : cases) {
    json h = hello("a", "r");
    if (c.password) h["password"] = *c.password;
    EXPECT_EQ(error_of(server.admission_error(h, true)), c.want) << h.dump();
  }
  // Open access stores no digest: everything passes.
  configure([](RoomConfig& c) {
    c.access = AccessMode::open;
    c.password.clear();
  });
  EXPECT_FALSE(server.password_digest().has_value());
  EXPECT_EQ(error_of(server.admission_error(hello("a", "r"), true)), "admit");
}

TEST_F(HelloTest, AdmissionByAccessMode) {
  const std::string approved_only =
      "This server only admits devices approved by the host. Connect with CorvanithView and request access.";
  // `vanilla` is the server's setting, `ext` whether the client announces the extension, and
  // `store` goes in as the second argument of admission_error.
  struct Case {
    AccessMode access;
    bool vanilla;
    bool ext;
    bool store;
    std::string want;
  };
  // In approved mode the handshake is offered only when vanilla is off, the client has the
  // extension and `store` is true; changing one of the three gives the refusal. Password mode
  // falls back to asking for the password instead. password_only offers no handshake even to an
  // extension client, and open admits at once.
  const std::vector<Case> cases = {
      {AccessMode::approved, false, true, true, "handshake:approved"},
      {AccessMode::approved, false, false, true, approved_only},
      {AccessMode::approved, false, true, false, approved_only},
      {AccessMode::approved, true, true, true, approved_only},
      {AccessMode::password, false, true, true, "handshake:password"},
      {AccessMode::password, false, false, true, "Password required"},
      {AccessMode::password, true, true, true, "Password required"},
      {AccessMode::password_only, false, true, true, "Password required"},
      {AccessMode::open, false, true, true, "admit"},
  };
  for (const auto& c : cases) {
    configure([&](RoomConfig& cfg) {
      cfg.access = c.access;
      cfg.vanilla_mode = c.vanilla;
      // Set for each row, since configure() would otherwise carry the previous row's password
      // along.
      cfg.password = (c.access == AccessMode::password || c.access == AccessMode::password_only) ? "pw" : "";
    });
    EXPECT_EQ(error_of(server.admission_error(hello("a", "r", c.ext), c.store)), c.want)
        << access_mode_name(c.access) << " vanilla=" << c.vanilla << " ext=" << c.ext << " store=" << c.store;
  }
  // protocol 0, a fraction or a negative number announce nothing.
  configure([](RoomConfig& cfg) {
    cfg.access = AccessMode::approved;
    cfg.vanilla_mode = false;
    cfg.password.clear();
  });
  // The text "1" is refused like the numbers: the protocol must be a positive whole number for the
  // client to count as an extension client.
  for (const json& protocol : {json(0), json(1.5), json(-1), json("1")}) {
    json h = hello("a", "r");
    h["features"] = {{"corvanith", {{"protocol", protocol}}}};
    EXPECT_EQ(error_of(server.admission_error(h, true)), approved_only) << protocol.dump();
  }
}

TEST_F(HelloTest, FirstClientGetsExactLines) {
  // Draining is off because the login's own lines are what is tested.
  TestConn& alice = login_with(hello("alice", "lobby"), std::nullopt, /*drain=*/false);
  // Compared as raw text, so the order of lines and of keys counts too: the three "Set" lines come
  // before the "Hello" reply. The unset playlist is sent with null for its user and index, not
  // left out.
  EXPECT_EQ(
      alice.lines(),
      (std::vector<std::string>{
          R"({"Set":{"ready":{"isReady":null,"manuallyInitiated":false,"username":"alice"}}})",
          R"({"Set":{"playlistChange":{"files":[],"user":null}}})",
          R"({"Set":{"playlistIndex":{"index":null,"user":null}}})",
          R"({"Hello":{"features":{"chat":true,"isolateRooms":false,"managedRooms":true,)"
          R"("maxChatMessageLength":150,"maxFilenameLength":250,"maxRoomNameLength":35,"maxUsernameLength":150,)"
          R"("persistentRooms":false,"readiness":true},"motd":"","realversion":"1.7.6","room":{"name":"lobby"},)"
          R"("username":"alice","version":"1.7.3"}})",
      }));
}

TEST_F(HelloTest, ExtensionClientGetsSessionLine) {
  TestConn& bob = login_with(hello("bob", "lobby", true), std::nullopt, /*drain=*/false);
  const auto lines = bob.lines();
  // Three "Set" lines, the "Hello" reply at index 3, and the session line at index 4, which a
  // plain client does not get.
  ASSERT_EQ(lines.size(), 5u);
  const json reply = json::parse(lines[3]);
  EXPECT_EQ(reply["Hello"]["features"]["corvanith"].dump(),
            R"({"access":"open","capabilities":{"fileRelay":false,"https":false,"jellyfin":false,"mal":true,)"
            R"("plex":false,"roomSettings":true,"voice":false,"websocket":true},"device":"none","lan":null,)"
            R"("protocol":1,"server":"CorvanithHostdesk","version":"2.1.3",)"
            R"("voice":{"enabled":false,"message":"voice disabled on this server"}})");
  // The token is read from the stored session and spliced into the expected line, which also
  // proves that the client was sent the very token the server keeps.
  const std::string token = client(bob).session->token;
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(
      lines[4],
      R"({"Corvanith":{"capabilities":{"fileRelay":false,"https":false,"jellyfin":false,"mal":true,)"
      R"("plex":false,"roomSettings":true,"voice":false,"websocket":true},"jellyfin":{"available":false},)"
      R"("lan":null,"plex":{"available":false},"roomSettings":{"autoSkip":false,"setBy":null},)"
      R"("session":{"protocol":1,"token":")" +
          token + R"("},"voice":{"enabled":false,"message":"voice disabled on this server"}}})");
  // Stored features keep the client's other entries and only the protocol of its own.
  EXPECT_EQ(client(bob).features.dump(), R"({"corvanith":{"protocol":1},"sharedPlaylists":true})");
}

TEST_F(HelloTest, VanillaModeTreatsExtensionClientsAsPlain) {
  configure([](RoomConfig& c) { c.vanilla_mode = true; });
  json h = hello("bob", "lobby", true);
  // An entry the server does not know, to see what is kept of the client's announcement.
  h["features"]["corvanith"]["extra"] = "x";
  TestConn& bob = login_with(h, std::nullopt, false);
  const auto lines = bob.lines();
  // One line fewer than in the test above: the session line is missing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(json::parse(lines[3])["Hello"]["features"].contains("corvanith"));
  EXPECT_FALSE(client(bob).session.has_value());
  // The whole extension entry is dropped in this mode, while the client's other features stay.
  EXPECT_EQ(client(bob).features.dump(), R"({"sharedPlaylists":true})");

  configure([](RoomConfig& c) { c.vanilla_mode = false; });
  // The same Hello under a new name, now with vanilla off: the protocol is stored, and "extra"
  // still is not.
  h["username"] = "carol";
  TestConn& carol = login_with(h);
  EXPECT_EQ(client(carol).features.dump(), R"({"corvanith":{"protocol":1},"sharedPlaylists":true})");
}

TEST_F(HelloTest, NameClashesAndCuts) {
  // The message of the day is made longer than the server sends: each reply below carries 2000 of
  // its 2500 characters.
  configure([](RoomConfig& c) {
    c.max_username_length = 5;
    c.motd = std::string(2500, 'm');
  });
  struct Case {
    std::string asked;
    std::string got;
  };
  // Rows build on each other, since every client stays logged in. " alice " is trimmed, finds
  // "alice" and "alice_" taken and becomes "alice__". "Alice" is free because case counts.
  // "alicexyz" is cut to five characters and then needs three underscores, so the added ones may
  // pass the limit. The last row has six two-byte letters and keeps five, 10 bytes: the limit
  // counts characters, not bytes.
  const std::vector<Case> cases = {
      {"alice", "alice"},
      {"alice", "alice_"},
      {" alice ", "alice__"},
      {"Alice", "Alice"},
      {"alicexyz", "alice___"},  // cut first, then made unique
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) {
    TestConn& t = login_with(hello(c.asked, "r"), std::nullopt, false);
    EXPECT_EQ(client(t).username, c.got) << c.asked;
    const auto replies = t.only("Hello");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["Hello"]["username"], c.got);
    EXPECT_EQ(replies[0]["Hello"]["motd"].get<std::string>().size(), 2000u);
  }
  // A name is free again once its holder has left.
  server.remove_client(1);
  EXPECT_EQ(client(login("alice", "r")).username, "alice");
}

TEST_F(HelloTest, AccessIsCheckedAgainAtAdmission) {
  struct Approvals final : DeviceApprovals {
    // The transparent comparison lets contains() take a string_view without building a string for
    // it.
    std::set<std::string, std::less<>> ok;
    bool is_approved(std::string_view fp) const override { return ok.contains(fp); }
  };
  auto approvals = std::make_shared<Approvals>();
  approvals->ok.insert("FP-KEPT");
  server.set_device_approvals(approvals);
  const std::string approved_only =
      "This server only admits devices approved by the host. Connect with CorvanithView and request access.";

  // A row gives the settings in force when the client is finally admitted. `device` is the
  // fingerprint passed with the Hello, or nullopt for none, and `send_digest` adds the digest of
  // "pw", whatever the server's password is by then.
  struct Case {
    const char* name;
    AccessMode access;
    std::string password;
    std::optional<std::string> device;
    bool send_digest;
    std::string want;  // "" = admitted
  };
  // A listed device replaces the password in password mode. A device no longer listed gives no
  // right of its own, but the right digest still admits its client. Under password_only, a client
  // arriving with a device is refused even though its digest is right. Open looks at neither.
  const std::vector<Case> cases = {
      {"approved, device still approved", AccessMode::approved, "", "FP-KEPT", false, ""},
      {"approved, device removed while waiting", AccessMode::approved, "", "FP-GONE", false, approved_only},
      {"switched to approved during the wait", AccessMode::approved, "", std::nullopt, false, approved_only},
      {"password, approved device", AccessMode::password, "pw", "FP-KEPT", false, ""},
      {"password, removed device, no password", AccessMode::password, "pw", "FP-GONE", false,
       "Password required"},
      {"password, removed device, password", AccessMode::password, "pw", "FP-GONE", true, ""},
      {"password changed during the wait", AccessMode::password, "new", std::nullopt, true,
       "Wrong password supplied"},
      {"switched to passwordOnly with a device", AccessMode::password_only, "pw", "FP-KEPT", true,
       "Password required"},
      {"open", AccessMode::open, "", "FP-GONE", false, ""},
  };
  for (const auto& c : cases) {
    configure([&](RoomConfig& cfg) {
      cfg.access = c.access;
      cfg.password = c.password;
    });
    // The next id also makes the name, as in "u1", so clients admitted by earlier rows cause no
    // name clash.
    json h = hello(std::string("u") + std::to_string(next_id), "r", true);
    if (c.send_digest) h["password"] = md5_hex("pw");
    auto q = OutboundQueue::make();
    auto r = server.handle_hello(next_id++, h, q.sender, c.device, now);
    // Success is turned into empty text so that one column can hold both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace hostdesk::syncplay::test
