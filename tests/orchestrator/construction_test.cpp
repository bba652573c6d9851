// A first start in an empty home folder and a second start on its files.

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "config/settings_file.h"
#include "relay/relay_service.h"
#include "support/wait_for.h"
#include "syncplay/devices/devices_store.h"

namespace hostdesk::test {

std::uint16_t free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool is_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

bool accepts_connection(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

class ConstructionTest : public AppFixture {};

TEST_F(ConstructionTest, FirstStartCreatesItsFilesAndASecondStartReusesThem) {
  std::string device_id;
  std::string client_id;
  std::string server_id;
  std::string salt;
  const std::uint16_t port = free_tcp_port();
  {
    auto app = make_app();
    for (const auto& dir : {sandbox_.path("config"), sandbox_.path("data")}) {
      EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    const auto relay_cache = sandbox_.path("data/relay-cache");
    EXPECT_TRUE(std::filesystem::is_directory(relay_cache));
    EXPECT_EQ(mode_of(relay_cache), 0700u);
    ASSERT_TRUE(std::filesystem::exists(sandbox_.path("config/settings.json")));
    ASSERT_TRUE(std::filesystem::exists(sandbox_.path("config/syncplay-devices.json")));

    const auto s = app->settings();
    device_id = s.jellyfin.device_id;
    client_id = s.plex.client_id;
    EXPECT_EQ(device_id.size(), 32u);
    EXPECT_TRUE(is_hex(device_id));
    ASSERT_EQ(client_id.size(), 36u);
    EXPECT_EQ(client_id[8], '-');
    EXPECT_EQ(client_id[14], '4');  // version 4
    EXPECT_EQ(config::load_settings(sandbox_.path("config")), s);
    server_id = app->devices()->server_id();
    salt = app->room_salt();
    EXPECT_EQ(server_id.size(), 32u);
    EXPECT_EQ(salt.size(), 10u);

    // Syncplay is off by default; switching it on starts the listener.
    run(app->apply());
    EXPECT_FALSE(app->syncplay_port());
    auto on = app->settings();
    on.syncplay.enabled = true;
    on.syncplay.port = port;
    auto reply = run(app->update_settings(on));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->syncplay.running);
    EXPECT_EQ(reply->syncplay.port, port);
    EXPECT_TRUE(accepts_connection(port));
  }
  EXPECT_TRUE(wait_for([&] { return !accepts_connection(port); }));

  // A file left in the relay cache is gone after the next start.
  sandbox_.write("data/relay-cache/left-over.part", "x");
  const std::string settings_before = Sandbox::read(sandbox_.path("config/settings.json"));
  const std::string devices_before = Sandbox::read(sandbox_.path("config/syncplay-devices.json"));
  auto again = make_app();
  EXPECT_EQ(again->settings().jellyfin.device_id, device_id);
  EXPECT_EQ(again->settings().plex.client_id, client_id);
  EXPECT_EQ(again->devices()->server_id(), server_id);
  EXPECT_EQ(again->room_salt(), salt);
  EXPECT_EQ(Sandbox::read(sandbox_.path("config/settings.json")), settings_before);
  EXPECT_EQ(Sandbox::read(sandbox_.path("config/syncplay-devices.json")), devices_before);
  EXPECT_FALSE(std::filesystem::exists(sandbox_.path("data/relay-cache/left-over.part")));
  run(again->apply());
  EXPECT_EQ(again->syncplay_port(), port);
  EXPECT_TRUE(accepts_connection(port));
}

TEST_F(ConstructionTest, RelayLimitFollowsFreeDiskSpace) {
  struct Case {
    std::uint64_t free;
    std::uint64_t expected_effective;
  };
  const std::uint64_t configured = 10 * orchestrator::kGiB;
  for (const Case& c : {Case{1 * orchestrator::kGiB, 0}, Case{5 * orchestrator::kGiB, 3 * orchestrator::kGiB},
                        Case{100 * orchestrator::kGiB, configured}}) {
    auto o = options();
    o.free_disk_space = [free = c.free](const std::filesystem::path&) {
      return std::optional<std::uint64_t>(free);
    };
    // The program's own relay: the limit it evicts down to is the one that counts.
    auto app = make_app(std::move(o));
    auto relay = std::dynamic_pointer_cast<relay::RelayService>(app->relay());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->state()->effective_limit(), c.expected_effective) << c.free;
    EXPECT_EQ(app->snapshot().relay.cache_limit_bytes, configured);
    EXPECT_TRUE(app->snapshot().relay.enabled);
    // The apply sequence sets the limits again from the same reading.
    run(app->apply());
    EXPECT_EQ(relay->state()->effective_limit(), c.expected_effective) << c.free;
  }
}

TEST_F(ConstructionTest, LeftoverTemporariesOfItsOwnAreRemovedAtStart) {
  // A crash between write and rename left these; the settings' copy holds
  // the Syncplay password.
  const std::string settings_tmp = "config/.settings.json.4d2-0-0123456789ab.tmp";
  const std::string devices_tmp = "config/.syncplay-devices.json.4d2-1-00000000ffff.tmp";
  const std::string data_tmp = "data/.jellyfin-sort-log.json.9-3-abcdefabcdef.tmp";
  const std::string acme_tmp = "data/acme/.privkey.pem.9-4-abcdefabcdef.tmp";
  for (const auto& p : {settings_tmp, devices_tmp, data_tmp, acme_tmp}) sandbox_.write(p, "secret");
  // Not ours, or not in our folders: kept.
  const std::vector<std::string> kept{"config/settings.json.tmp", "config/notes.txt",
                                      "data/jellyfin/.x.json.1-2-0123456789ab.tmp",
                                      "other/.settings.json.1-2-0123456789ab.tmp"};
  for (const auto& p : kept) sandbox_.write(p, "x");
  auto app = make_app();
  for (const auto& p : {settings_tmp, devices_tmp, data_tmp, acme_tmp})
    EXPECT_FALSE(std::filesystem::exists(sandbox_.path(p))) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(sandbox_.path(p))) << p;
}

TEST_F(ConstructionTest, UnreadableFolderIsLoggedAndConstructionGoesOn) {
  sandbox_.write("config", "a file where the folder should be");
  auto app = make_app();
  EXPECT_EQ(app->settings().jellyfin.device_id.size(), 32u);
  EXPECT_EQ(app->snapshot().update.phase, "idle");
}

}  // namespace
}  // namespace hostdesk::test
