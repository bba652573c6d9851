// Two stock Syncplay clients (Debian's 1.6.9, each with its own headless mpv)
// on this server: joining, pause, unpause, seek and chat reach the other
// client, in plain text and over the protocol's TLS upgrade.
#include "support/syncplay_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/sandbox.h"
#include "support/syncplay_test_server.h"
#include "support/test_ca.h"
#include "support/wait_for.h"
#include "syncplay/room/room_server.h"
#include "tls/certificate.h"

namespace hostdesk::syncplay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

class SyncplayClientE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_dir_ = new test::Sandbox(false);
    media_ = media_dir_->path("media/test.mkv");
    fs::create_directories(media_.parent_path());
    ASSERT_TRUE(test::make_test_media(media_)) << "mpv could not make the test media";
  }
  static void TearDownTestSuite() {
    delete media_dir_;
    media_dir_ = nullptr;
  }

  // Two clients in one room; one drives, the other must follow.
  void run_scenario(test::SyncplayTestServer& server, const std::optional<fs::path>& ca) {
    test::SyncplayClient alice({box_.path("alice"), "alice", "room1", server.port(), media_, ca});
    test::SyncplayClient bob({box_.path("bob"), "bob", "room1", server.port(), media_, ca});
    ASSERT_TRUE(alice.started() && bob.started());
    auto diag = [&] { return "\n--- alice:\n" + alice.log() + "\n--- bob:\n" + bob.log(); };
    // Before each new action both clients have acknowledged the server's
    // last forced update; a toggle that overtakes an acknowledgement makes
    // the stock client answer the old state.
    auto settled = [&] {
      return test::wait_for(
          [&] {
            auto lock = server.rooms().lock();
            const auto& clients = server.rooms().clients();
            return clients.size() == 2 && std::all_of(clients.begin(), clients.end(), [](const auto& kv) {
                     return kv.second.server_ignoring_on_the_fly == 0;
                   });
          },
          20s);
    };

    ASSERT_TRUE(test::wait_for([&] { return server.client_count() == 2; }, 30s)) << diag();
    // Both have told the server which file they play.
    ASSERT_TRUE(test::wait_for(
        [&] {
          auto lock = server.rooms().lock();
          const auto& clients = server.rooms().clients();
          return clients.size() == 2 && std::all_of(clients.begin(), clients.end(), [](const auto& kv) {
                   return kv.second.file.has_value();
                 });
        },
        30s))
        << diag();
    ASSERT_TRUE(bob.wait_property("pause", [](const json& v) { return v == true; })) << diag();

    // The room starts paused: the first toggle unpauses. The stock client
    // ignores its player's pause state for a second after a file loads and
    // puts back the room's, so a toggle that early is undone before it is
    // sent; press again until the server's echo reaches alice herself.
    ASSERT_TRUE(settled()) << diag();
    bool echoed = false;
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      alice.command("p");
      echoed = alice.wait_log("alice unpaused", 5s);
    }
    ASSERT_TRUE(echoed) << diag();
    EXPECT_TRUE(bob.wait_log("alice unpaused")) << diag();
    EXPECT_TRUE(bob.wait_property("pause", [](const json& v) { return v == false; })) << diag();

    ASSERT_TRUE(settled()) << diag();
    alice.command("p");
    EXPECT_TRUE(bob.wait_log("alice paused")) << diag();
    EXPECT_TRUE(bob.wait_property("pause", [](const json& v) { return v == true; })) << diag();

    ASSERT_TRUE(settled()) << diag();
    alice.command("s 2:30");
    EXPECT_TRUE(bob.wait_log("alice jumped from")) << diag();
    EXPECT_TRUE(bob.wait_log("to 02:30")) << diag();
    EXPECT_TRUE(bob.wait_property("time-pos", [](const json& v) {
      return v.is_number() && std::abs(v.get<double>() - 150.0) < 3.0;
    })) << diag();

    ASSERT_TRUE(settled()) << diag();
    alice.command("ch hi bob");
    EXPECT_TRUE(bob.wait_log("<alice> hi bob")) << diag();

    // And the other way round: bob unpauses, alice follows.
    ASSERT_TRUE(settled()) << diag();
    bob.command("p");
    EXPECT_TRUE(alice.wait_log("bob unpaused")) << diag();
    EXPECT_TRUE(alice.wait_property("pause", [](const json& v) { return v == false; })) << diag();

    if (ca) {
      EXPECT_EQ(alice.log_count("This server does not support TLS"), 0u) << diag();
      EXPECT_EQ(bob.log_count("This server does not support TLS"), 0u) << diag();
    }
    alice.stop();
    EXPECT_TRUE(bob.wait_log("alice has left")) << diag();
  }

  static test::Sandbox* media_dir_;
  static fs::path media_;
  test::Sandbox box_{false};
};

test::Sandbox* SyncplayClientE2E::media_dir_ = nullptr;
fs::path SyncplayClientE2E::media_;

TEST_F(SyncplayClientE2E, PlainClientsFollowEachOther) {
  test::SyncplayTestServer server({}, 2, &platform::system_clock());
  ASSERT_TRUE(server.started()) << server.error();
  run_scenario(server, std::nullopt);
}

TEST_F(SyncplayClientE2E, ClientsFollowEachOtherOverTheTlsUpgrade) {
  // The client trusts only its certifi bundle: the stand-in points it at a
  // CA made here, and the certificate names 127.0.0.1.
  test::TestCa ca;
  const auto issued = ca.issue({"localhost"}, {"127.0.0.1"});
  tls::TlsState state;
  tls::ParsedCertificate p;
  p.host = "localhost";
  p.names = {"localhost"};
  p.chain_pem = issued.chain_pem;
  p.key_pem = issued.key_pem;
  ASSERT_TRUE(tls::install_certificate(state, p, false));
  const fs::path ca_pem = ca.write_cert(box_.root());
  test::SyncplayTestServer server([&](ServerStartOptions& o) { o.certificates = state.cell; }, 2,
                                  &platform::system_clock());
  ASSERT_TRUE(server.started()) << server.error();
  const auto established = test::log_count("Syncplay TLS established");
  run_scenario(server, ca_pem);
  EXPECT_EQ(test::log_count("Syncplay TLS established"), established + 2);
}

}  // namespace
}  // namespace hostdesk::syncplay
