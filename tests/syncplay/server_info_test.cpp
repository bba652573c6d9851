// The server information objects and the services line, byte for byte.

#include <gtest/gtest.h>

#include "support/room_test_client.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {
namespace {

using nlohmann::json;

// Checks the exact JSON text a room server gives for its capabilities and its media server,
// network name and voice descriptors, and when a change to them is sent to clients. A fixture logs
// two clients into one room, one with extensions and one without, and empties their queues. Three
// tests then set state and compare the dumps under the server lock. The last one changes
// descriptors one at a time and counts the lines each client receives. Keys in the expected
// strings are alphabetical because nlohmann::json sorts object keys by default.
constexpr const char* kVoiceOff = R"({"enabled":false,"message":"voice disabled on this server"})";

struct ServicesFixture : ::testing::Test {
  platform::ManualClock clock;
  RoomServer server{clock};
  test::RoomTestClient ext, plain;

  void SetUp() override {
    RoomConfig config = RoomConfig::placeholder();
    config.file_relay = true;
    {
      auto lock = server.lock();
      server.apply_settings(config);
    }
    ASSERT_TRUE(ext.login(server, 1, "ann", "r", true));
    ASSERT_TRUE(plain.login(server, 2, "bob", "r", false));
    // Drops what the logins queued, so a later take_raw() holds only lines caused by the test
    // itself.
    ext.take();
    plain.take();
  }

  // Takes the server lock itself, so the tests call it before taking their own.
  void share_everything() {
    auto lock = server.lock();
    server.set_lan_info(
        LanInfo{"home.example.org", {"192.168.1.20:8999", "[2001:db8::1]:8999"}, "nas.local"});
    server.set_jellyfin(JellyfinDescriptor{
        "f00d", "Living room", {"https://home.example.org:8920", "http://192.168.1.20:8096"}, true});
    // An empty descriptor still counts as shared: it is reported with "available":true and empty
    // fields, unlike one that was never set.
    server.set_plex(PlexDescriptor{"", "", {}, false});
  }
};

TEST_F(ServicesFixture, ObjectsWithEverythingShared) {
  share_everything();
  auto lock = server.lock();
  EXPECT_EQ(server.capabilities_json().dump(),
            R"({"fileRelay":true,"https":true,"jellyfin":true,"mal":true,"plex":true,"roomSettings":true,)"
            R"("voice":false,"websocket":true})");
  EXPECT_EQ(server.jellyfin_descriptor_json().dump(),
            R"({"addresses":["https://home.example.org:8920","http://192.168.1.20:8096"],"available":true,)"
            R"("proxy":true,"serverId":"f00d","serverName":"Living room"})");
  EXPECT_EQ(server.plex_descriptor_json().dump(),
            R"({"addresses":[],"available":true,"machine":"","proxy":false,"serverName":""})");
  EXPECT_EQ(
      server.lan_descriptor_json().dump(),
      R"({"lan":["192.168.1.20:8999","[2001:db8::1]:8999"],"lanName":"nas.local","name":"home.example.org"})");
}

// The relay flag comes from the settings and stays true here, while "https", "jellyfin" and "plex"
// follow the descriptors, of which none is set.
TEST_F(ServicesFixture, NothingSharedAndNoCertificate) {
  auto lock = server.lock();
  EXPECT_EQ(server.capabilities_json().dump(),
            R"({"fileRelay":true,"https":false,"jellyfin":false,"mal":true,"plex":false,"roomSettings":true,)"
            R"("voice":false,"websocket":true})");
  EXPECT_EQ(server.jellyfin_descriptor_json().dump(), R"({"available":false})");
  EXPECT_EQ(server.plex_descriptor_json().dump(), R"({"available":false})");
  // With no LAN info the result is JSON null, not an object with "available":false as for the two
  // media servers.
  EXPECT_TRUE(server.lan_descriptor_json().is_null());
  // A certificate for one name only: no "lanName" key at all.
  server.set_lan_info(LanInfo{"home.example.org", {}, std::nullopt});
  EXPECT_EQ(server.lan_descriptor_json().dump(), R"({"lan":[],"name":"home.example.org"})");
}

// The descriptors are set before the mode is switched on, so this shows that values already stored
// are hidden too.
TEST_F(ServicesFixture, VanillaModeHidesEverything) {
  share_everything();
  RoomConfig config = RoomConfig::placeholder();
  config.file_relay = true;  // the orchestrator clears it in vanilla mode; the objects must not rely on that
  config.vanilla_mode = true;
  auto lock = server.lock();
  server.apply_settings(config);
  // Voice is turned on after the settings, and must still be reported as disabled.
  server.set_voice(true);
  EXPECT_EQ(
      server.capabilities_json().dump(),
      R"({"fileRelay":false,"https":false,"jellyfin":false,"mal":false,"plex":false,"roomSettings":false,)"
      R"("voice":false,"websocket":false})");
  EXPECT_EQ(server.jellyfin_descriptor_json().dump(), R"({"available":false})");
  EXPECT_EQ(server.plex_descriptor_json().dump(), R"({"available":false})");
  EXPECT_TRUE(server.lan_descriptor_json().is_null());
  EXPECT_EQ(server.voice_descriptor_json().dump(), kVoiceOff);
}

TEST_F(ServicesFixture, BroadcastGoesOnlyToExtensionClientsOncePerChange) {
  {
    auto lock = server.lock();
    server.set_jellyfin(JellyfinDescriptor{"f00d", "Living room", {"https://a", "http://b"}, true});
  }
  // One changed descriptor sends the whole services object, with unset parts written out as null
  // or "available":false.
  const std::string services =
      std::string(
          R"({"Corvanith":{"capabilities":{"fileRelay":true,"https":false,"jellyfin":true,"mal":true,)") +
      R"("plex":false,"roomSettings":true,"voice":false,"websocket":true},)" +
      R"("jellyfin":{"addresses":["https://a","http://b"],"available":true,"proxy":true,"serverId":"f00d",)" +
      R"("serverName":"Living room"},"lan":null,"plex":{"available":false},"voice":)" + kVoiceOff + "}}\r\n";
  EXPECT_EQ(ext.take_raw(), std::vector<std::string>{services});
  EXPECT_TRUE(plain.take_raw().empty());

  // Runs one change under the lock, lets the lock go, then returns how many lines the extension
  // client got since the last take_raw().
  auto changes = [&](auto&& change) {
    {
      auto lock = server.lock();
      change();
    }
    return ext.take_raw().size();
  };
  // Equal in every field: no line. Same addresses in another order: a line.
  EXPECT_EQ(changes([&] {
              server.set_jellyfin(JellyfinDescriptor{"f00d", "Living room", {"https://a", "http://b"}, true});
            }),
            0u);
  EXPECT_EQ(changes([&] {
              server.set_jellyfin(JellyfinDescriptor{"f00d", "Living room", {"http://b", "https://a"}, true});
            }),
            1u);
  EXPECT_EQ(changes([&] { server.set_lan_info(LanInfo{"h", {}, std::nullopt}); }), 1u);
  EXPECT_EQ(changes([&] { server.set_lan_info(LanInfo{"h", {}, std::nullopt}); }), 0u);
  // Adding only the LAN name is a change, as is clearing the info on the next line.
  EXPECT_EQ(changes([&] { server.set_lan_info(LanInfo{"h", {}, "H2"}); }), 1u);
  EXPECT_EQ(changes([&] { server.set_lan_info(std::nullopt); }), 1u);
  // The changes above gave the extension client four lines in all, and the plain client none.
  EXPECT_TRUE(plain.take_raw().empty());
}

}  // namespace
}  // namespace hostdesk::syncplay
