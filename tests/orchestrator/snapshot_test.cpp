// The status document: both JSON forms against golden files, and the rules
// of its derived members.

#include <fstream>
#include <sstream>

#include "app_fixture.h"
#include "support/room_test_client.h"
#include "syncplay/devices/devices_store.h"
#include "test_services.h"

namespace hostdesk::test {
namespace {

std::string golden(const std::string& name) {
  std::ifstream in(std::string(HOSTDESK_TEST_DATA_DIR) + "/orchestrator/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class SnapshotTest : public AppFixture {
 protected:
  std::shared_ptr<orchestrator::App> make_world() {
    auto o = options();
    o.clock = &clock_;
    o.start_server =
        [this](
            std::uint16_t port, syncplay::RoomConfig config,
            const orchestrator::ServerStartContext&) -> Result<std::unique_ptr<orchestrator::RunningServer>> {
      auto s = std::make_unique<RoomOnlyServer>(port, clock_);
      {
        auto lock = s->room_server()->lock();
        s->room_server()->apply_settings(config);
      }
      s->voice_.relay_up = true;
      s->voice_.seats_per_room = {{"movie", 2}, {"empty", 0}};
      server_ = s.get();
      return std::unique_ptr<orchestrator::RunningServer>(std::move(s));
    };
    o.make_relay = [this](const orchestrator::RelayInit& init) {
      relay_ = std::make_shared<ScriptedRelay>(init.cache_dir);
      return relay_;
    };
    return make_app(std::move(o));
  }

  RoomOnlyServer* server_ = nullptr;
  std::shared_ptr<ScriptedRelay> relay_;
};

TEST_F(SnapshotTest, GoldenInBothForms) {
  auto app = make_world();
  auto s = app->settings();
  // Fixed identifiers so the document is the same on every run.
  s.jellyfin.device_id = "0123456789abcdef0123456789abcdef";
  s.plex.client_id = "01234567-89ab-4def-8123-456789abcdef";
  s.syncplay.enabled = true;
  s.syncplay.motd = "welcome";
  ASSERT_TRUE(app->save_settings(s));
  run(app->apply());
  ASSERT_NE(server_, nullptr);

  RoomTestClient alice, bob, carol;
  auto& rooms = *app->room_server();
  ASSERT_TRUE(alice.login(rooms, 1, "alice", "movie", true));
  ASSERT_TRUE(bob.login(rooms, 2, "bob", "movie", false));
  ASSERT_TRUE(carol.login(rooms, 3, "carol", "lobby", false));

  auto& devices = *app->devices();
  ASSERT_TRUE(devices.approve_with_password("FP-BOB", "pk-bob", "bob's laptop", "bob"));
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(devices.approve_with_password("FP-ALICE", "pk-alice", "Alice's TV", "alice"));
  auto older = devices.add_pending("FP-DANA", "pk-dana", "Dana's phone", "dana", "192.168.1.23");
  ASSERT_TRUE(older);
  clock_.advance(std::chrono::seconds(10));
  auto newer = devices.add_pending("FP-ERIN", "pk-erin", "Erin's tablet", "erin", "192.168.1.24");
  ASSERT_TRUE(newer);
  devices.release_pending("FP-DANA");  // nobody waits for Dana any more

  orchestrator::RelayReading reading;
  reading.enabled = true;
  reading.cache_bytes = 5805701;
  reading.configured_limit = 10 * orchestrator::kGiB;
  reading.entries = {
      {"movie", "b.mkv", 10'000'000, {true, false, true}, 1, 2, 1250},
      {"lobby", "idle.mkv", 100, {true}, 0, 0, 0},  // no source, no reader: not shown
      {"movie", "a.mkv", 5, {true}, 0, 1, 0},
  };
  relay_->set_reading(reading);
  app->set_duckdns_token("token-value");
  app->set_plex_link(orchestrator::PlexLink{"ABCD", 1'700'000'900});

  const auto snap = app->snapshot();
  EXPECT_EQ(snap.json_text(), golden("snapshot_declared.json"));
  EXPECT_EQ(snap.to_value().dump(), golden("snapshot_sorted.json"));
  // The value form is the same document.
  EXPECT_EQ(nlohmann::json::parse(snap.json_text()), snap.to_value());
  EXPECT_EQ(snap.json_text(), orchestrator::declared_value(snap).dump());
}

TEST_F(SnapshotTest, StoppedServerAndInstallProgress) {
  auto o = options();
  o.start_server =
      [](std::uint16_t port, syncplay::RoomConfig,
         const orchestrator::ServerStartContext&) -> Result<std::unique_ptr<orchestrator::RunningServer>> {
    return fail("EADDRINUSE: Syncplay port " + std::to_string(port) + " is already in use.");
  };
  auto app = make_app(std::move(o));
  auto s = app->settings();
  s.syncplay.enabled = true;
  ASSERT_TRUE(app->save_settings(s));
  run(app->apply());

  auto snap = app->snapshot();
  auto doc = nlohmann::json::parse(snap.json_text());
  EXPECT_EQ(doc["syncplay"], nlohmann::json::parse(
                                 R"({"running":false,"port":null,"error":"EADDRINUSE: Syncplay port 8999 is )"
                                 R"(already in use.","users":0,"rooms":[],"tls":false})"));
  EXPECT_EQ(doc["voice"]["relayUp"], false);
  EXPECT_EQ(doc["voice"]["effective"], false);
  EXPECT_FALSE(doc["jellyfin"].contains("progress"));
  EXPECT_TRUE(doc["jellyfin"]["pid"].is_null());

  app->jellyfin()->status.modify([](orchestrator::JellyfinStatus& st) {
    st.phase = "downloading";
    st.progress = orchestrator::InstallProgress{10, 100, "download"};
  });
  snap = app->snapshot();
  EXPECT_EQ(nlohmann::json::parse(snap.json_text())["jellyfin"]["progress"],
            nlohmann::json::parse(R"({"downloaded":10,"total":100,"stage":"download"})"));
  EXPECT_EQ(snap.to_value()["jellyfin"]["progress"]["stage"], "download");
  EXPECT_EQ(snap.json_text(), orchestrator::declared_value(snap).dump());
}

TEST_F(SnapshotTest, TextEscapesLikeTheJsonLibrary) {
  orchestrator::StateSnapshot snap;
  snap.syncplay.error = std::string("quote \" back \\ tab \t nl \n bell \x07 \u00e9 \U0001F600");
  snap.plex_account.error = std::string("\x1f");
  snap.upnp.mappings.push_back({"TCP", 8999, "Syncplay", "added", std::nullopt});
  EXPECT_EQ(snap.json_text(), orchestrator::declared_value(snap).dump());
}

TEST_F(SnapshotTest, Addresses) {
  struct Case {
    const char* what;
    bool syncplay, jellyfin, plex;
    std::optional<std::string> lan;
    bool cert;
    bool https;
    orchestrator::Addresses expected;
  };
  using O = std::optional<std::string>;
  const std::vector<Case> cases = {
      {"all off",
       false,
       false,
       false,
       O("10.0.0.5"),
       false,
       false,
       {O("10.0.0.5"), {}, {}, {}, {}, {}, {}, {}, {}, {}}},
      {"no certificate, no external address",
       true,
       true,
       true,
       O("10.0.0.5"),
       false,
       false,
       {O("10.0.0.5"),
        {},
        O("10.0.0.5:8999"),
        {},
        O("http://localhost:8096"),
        O("http://10.0.0.5:8096"),
        {},
        O("http://localhost:32400/web"),
        O("http://10.0.0.5:32400"),
        {}}},
      {"certificate without HTTPS front",
       true,
       true,
       true,
       {},
       true,
       false,
       {{},
        O("me.example.com"),
        {},
        O("me.example.com:8999"),
        O("http://localhost:8096"),
        {},
        O("http://me.example.com:8096"),
        O("http://localhost:32400/web"),
        {},
        {}}},
      {"certificate with HTTPS front",
       false,
       true,
       false,
       {},
       true,
       true,
       {{},
        O("me.example.com"),
        {},
        {},
        O("http://localhost:8096"),
        {},
        O("https://me.example.com:8920"),
        {},
        {},
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options();
    o.lan_ipv4 = [lan = c.lan] { return lan; };
    auto app = make_app(std::move(o));
    app->certificates()->cell()->replace(c.cert ? fake_certificate("me.example.com", "ab") : nullptr);
    auto s = app->settings();
    s.syncplay.enabled = c.syncplay;
    s.jellyfin.enabled = c.jellyfin;
    s.plex.enabled = c.plex;
    EXPECT_EQ(app->addresses(s, c.https), c.expected);
  }
}

}  // namespace
}  // namespace hostdesk::test
