// A first start in an empty home folder and a second start on its files.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "config/settings_file.h"
#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "relay/relay_service.h"
#include "support/test_ca.h"
#include "support/wait_for.h"
#include "syncplay/devices/devices_store.h"
#include "updates/program_file.h"
#include "updates/updater.h"

namespace hostdesk::test {

// Binding to port 0 lets the kernel choose a free port, which is read back from the acceptor. The
// acceptor closes on return, so the number is free but not reserved. It stands outside the unnamed
// namespace because the other test files call it too.
std::uint16_t free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

namespace {

// Only the nine permission bits are kept. A path that can't be read gives 0, which fails a
// comparison with 0700 instead of throwing.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Only lower-case digits pass. An empty string passes too, so callers check the length as well.
bool is_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The error_code overload turns a refused connection into false instead of an exception. The
// kernel completes a connection to a listening port, so true means that something listens there,
// not that the program has answered.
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
    // The block ends the first app's life before the second start, and the strings declared
    // outside it carry the identities over for comparison.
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
    // 32 hex digits and four hyphens make 36. The first group fills indexes 0 to 7, so a hyphen is
    // at 8; the second fills 9 to 12, with a hyphen at 13, so the version digit is at 14. The
    // length is asserted because the indexing below depends on it.
    ASSERT_EQ(client_id.size(), 36u);
    EXPECT_EQ(client_id[8], '-');
    EXPECT_EQ(client_id[14], '4');  // version 4
    // The generated ids must already be on disk here; if they lived only in memory, the next start
    // would make new ones.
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
  // The second app listens on the same port, so the test waits until the first listener has let go
  // of it.
  EXPECT_TRUE(wait_for([&] { return !accepts_connection(port); }));

  // A file left in the relay cache is gone after the next start.
  sandbox_.write("data/relay-cache/left-over.part", "x");
  // Both files are read before the second start and compared byte for byte after it, so even a
  // rewrite with changed formatting would show.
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
  // Nothing is switched on this time: the enabled flag and the port can only come from the
  // settings file.
  run(again->apply());
  EXPECT_EQ(again->syncplay_port(), port);
  EXPECT_TRUE(accepts_connection(port));
}

// The rows fit a reserve of 2 GiB: 5 GiB free leaves 3, 1 GiB free leaves nothing rather than
// wrapping below zero, and 100 GiB free would leave 98 but is capped at the configured 10.
TEST_F(ConstructionTest, RelayLimitFollowsFreeDiskSpace) {
  struct Case {
    std::uint64_t free;
    std::uint64_t expected_effective;
  };
  const std::uint64_t configured = 10 * orchestrator::kGiB;
  for (const Case& c : {Case{1 * orchestrator::kGiB, 0}, Case{5 * orchestrator::kGiB, 3 * orchestrator::kGiB},
                        Case{100 * orchestrator::kGiB, configured}}) {
    auto o = options();
    // The reading is copied into the callback, so it doesn't refer to the loop's variable.
    o.free_disk_space = [free = c.free](const std::filesystem::path&) {
      return std::optional<std::uint64_t>(free);
    };
    // The program's own relay: the limit it evicts down to is the one that counts.
    auto app = make_app(std::move(o));
    auto relay = std::dynamic_pointer_cast<relay::RelayService>(app->relay());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->state()->effective_limit(), c.expected_effective) << c.free;
    // The snapshot keeps showing the configured limit, not the reduced one: with 1 GiB free it
    // still says 10 GiB and enabled while the effective limit is 0.
    EXPECT_EQ(app->snapshot().relay.cache_limit_bytes, configured);
    EXPECT_TRUE(app->snapshot().relay.enabled);
    // The apply sequence sets the limits again from the same reading.
    run(app->apply());
    EXPECT_EQ(relay->state()->effective_limit(), c.expected_effective) << c.free;
  }
}

TEST_F(ConstructionTest, LeftoverTemporariesOfItsOwnAreRemovedAtStart) {
  // A crash between write and rename left these; the settings' copy holds
  // the Syncplay password, the key's a private key.
  const std::vector<std::string> leftovers{
      "config/.settings.json.4d2-0-0123456789ab.tmp",
      "config/.syncplay-devices.json.4d2-1-00000000ffff.tmp",
      "data/.jellyfin-sort-log.json.9-3-abcdefabcdef.tmp",
      "data/acme/.account.json.9-4-abcdefabcdef.tmp",
      "data/acme/staging/.account.json.9-5-abcdefabcdef.tmp",
      "data/acme/home.duckdns.org/.privkey.pem.new.9-6-abcdefabcdef.tmp",
      "data/acme/home.duckdns.org/privkey.pem.new",
      "data/acme/home.duckdns.org/fullchain.pem.new",
      "data/acme/staging/media.example.org/.fullchain.pem.new.9-7-abcdefabcdef.tmp",
      "data/acme/staging/media.example.org/privkey.pem.new",
      "data/jellyfin/.installed.json.9-8-abcdefabcdef.tmp",
      "data/jellyfin/config/.network.xml.9-9-abcdefabcdef.tmp",
  };
  // The content is no PEM, so the ".pem.new" files can't complete a certificate pair and have to
  // go.
  for (const auto& p : leftovers) sandbox_.write(p, "secret");
  // Not ours, or not in a folder we write temporaries in: kept. The
  // Jellyfin folders hold the user's Jellyfin data.
  const std::vector<std::string> kept{
      "config/settings.json.tmp",
      "config/notes.txt",
      "data/acme/home.duckdns.org/privkey.pem",
      "data/acme/home.duckdns.org/privkey.pem.new.bak",
      "data/acme/staging/media.example.org/fullchain.pem",
      "data/acme/privkey.pem.new",
      "data/jellyfin/config/system.xml",
      "data/jellyfin/config/.network.xml.tmp",
      "data/jellyfin/data/.library.db.1-2-0123456789ab.tmp",
      "data/jellyfin/data/privkey.pem.new",
      "other/.settings.json.1-2-0123456789ab.tmp",
  };
  // These are near misses: a missing dot or tag, an extra ".bak", a ".pem.new" directly under
  // "data/acme" instead of in a host's folder, or a matching name in a folder the sweep must leave
  // alone.
  for (const auto& p : kept) sandbox_.write(p, "x");
  // A folder under a leftover's name is no leftover.
  std::filesystem::create_directories(sandbox_.path("data/acme/home.duckdns.org/fullchain.pem.new.d"));
  std::filesystem::create_directories(sandbox_.path("data/jellyfin/.cache.json.1-2-0123456789ab.tmp"));
  auto app = make_app();
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(sandbox_.path(p))) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(sandbox_.path(p))) << p;
  EXPECT_TRUE(std::filesystem::is_directory(sandbox_.path("data/jellyfin/.cache.json.1-2-0123456789ab.tmp")));
}

// A store killed between its renames left the new key beside the old chain,
// with the new chain still in "fullchain.pem.new": the sweep at start
// completes that pair instead of removing the chain the key needs.
TEST_F(ConstructionTest, AStoreKilledBetweenItsRenamesIsCompletedAtStart) {
  TestCa ca;
  const auto now = clock_.wall_unix();
  const auto leaf = [&](std::int64_t days) {
    return ca.issue_leaf(
        TestCa::LeafSpec{"home.duckdns.org", {"home.duckdns.org"}, {}, now - 60, now + 86400 * days});
  };
  // Both pairs are for the same host but come from separate issues, so the new key fits only the
  // new chain. That mismatch is what tells this state from an ordinary leftover.
  const auto old_pair = leaf(10), new_pair = leaf(90);
  sandbox_.write("data/acme/home.duckdns.org/privkey.pem", new_pair.key_pem);
  sandbox_.write("data/acme/home.duckdns.org/fullchain.pem", old_pair.chain_pem);
  sandbox_.write("data/acme/home.duckdns.org/fullchain.pem.new", new_pair.chain_pem);
  auto app = make_app();
  EXPECT_EQ(Sandbox::read(sandbox_.path("data/acme/home.duckdns.org/fullchain.pem")), new_pair.chain_pem);
  EXPECT_EQ(Sandbox::read(sandbox_.path("data/acme/home.duckdns.org/privkey.pem")), new_pair.key_pem);
  EXPECT_FALSE(std::filesystem::exists(sandbox_.path("data/acme/home.duckdns.org/fullchain.pem.new")));
}

// An install killed while the new copy of the program waits for its start
// check leaves that copy (as large as the program) beside the program file;
// the next start removes it, and only it.
TEST_F(ConstructionTest, TheCopyOfAKilledUpdateInstallIsRemovedAtStart) {
  const auto program = sandbox_.write("bin/corvanithhostdesk", "#!/bin/sh\nexit 0\n");
  const auto started = sandbox_.path("started.pid");
  // The script writes its own pid and then uses exec, so the sleep keeps that pid and can be
  // killed by it.
  const std::string hanging = "#!/bin/sh\necho $$ > '" + started.string() + "'\nexec sleep 60\n";
  const auto source = sandbox_.write("download/update.bin", hanging);
  const std::vector<std::string> kept{"corvanithhostdesk", ".corvanithhostdesk.update-abc12",
                                      ".other.update-abc123", ".corvanithhostdesk.update-abc123.bak",
                                      "corvanithhostdesk.update-abc123"};
  // The program file is skipped because it already holds its script, which "x" would overwrite.
  for (const auto& name : kept)
    if (name != "corvanithhostdesk") sandbox_.write("bin/" + name, "x");

  // The install runs in a child process so that it can be killed midway. The child leaves through
  // _exit, so it never returns into the test framework or runs the fixture's cleanup.
  const pid_t install = ::fork();
  ASSERT_GE(install, 0);
  if (install == 0) {
    updates::ReplaceRequest request;
    request.program = program;
    request.source = source;
    // Size and digest match the source, so the install gets past those checks and reaches the
    // start check.
    request.size = hanging.size();
    request.sha256 = platform::hex_encode(platform::crypto::sha256(hanging));
    // Far longer than the 30 s wait below, so the check can't time out before the kill.
    request.start_limit = std::chrono::minutes(5);
    (void)updates::replace_program(request);
    ::_exit(1);
  }
  // The result is only stored here and asserted after the cleanup, so a failure doesn't leave
  // processes running.
  const bool checking = wait_for([&] { return !Sandbox::read(started).empty(); }, std::chrono::seconds(30));
  ::kill(install, SIGKILL);
  int status = 0;
  ::waitpid(install, &status, 0);
  // An empty file gives 0, and kill with 0 would signal the test's own process group, hence the
  // guard below.
  const pid_t check = static_cast<pid_t>(std::atoi(Sandbox::read(started).c_str()));
  if (check > 0) ::kill(-check, SIGKILL);  // the start check runs in a group of its own
  ASSERT_TRUE(checking) << "the install never reached its start check";
  // Proves that there is a complete copy to remove; without it the check after the restart could
  // pass with nothing done.
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(program.parent_path()))
    if (updates::is_update_copy_name(e.path().filename().string(), "corvanithhostdesk"))
      copies.push_back(e.path().filename().string());
  ASSERT_EQ(copies.size(), 1u) << "the killed install left its copy";
  EXPECT_EQ(Sandbox::read(program.parent_path() / copies[0]), hanging);

  auto o = options();
  updates::UpdaterConfig updater;
  updater.staging = sandbox_.path("data/updates");
  updater.program = program;
  o.updater = updater;
  auto app = make_app(std::move(o));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(program.parent_path()))
    left.push_back(e.path().filename().string());
  // Directory order is unspecified, so both lists are sorted. Comparing whole lists shows that the
  // copy went and that nothing else did.
  std::sort(left.begin(), left.end());
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(ConstructionTest, UnreadableFolderIsLoggedAndConstructionGoesOn) {
  // A regular file under this name keeps the folder from being created, yet the app must still
  // come up with a generated device id.
  sandbox_.write("config", "a file where the folder should be");
  auto app = make_app();
  EXPECT_EQ(app->settings().jellyfin.device_id.size(), 32u);
  EXPECT_EQ(app->snapshot().update.phase, "idle");
}

}  // namespace
}  // namespace hostdesk::test
