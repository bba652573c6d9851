// Plex through the real Syncplay server of App: the descriptor a client
// sees in its services line once a sharing pass shared the server and its
// withdrawal, and invites asked for by clients over a socket: every refusal,
// the invite's body byte for byte and the invite kept in the settings.
#include <gtest/gtest.h>

#include <mutex>

#include "logging/app_log.h"
#include "orchestrator/app.h"
#include "plex/account.h"
#include "orchestrator/status_watcher.h"
#include "plex/plex_fixture.h"
#include "support/file_size_limit.h"
#include "support/line_client.h"
#include "support/pebble_peer.h"
#include "support/syncplay_test_server.h"

namespace hostdesk::plex {
namespace {

using nlohmann::json;

constexpr std::string_view kXml =
    R"(<MediaContainer><Section id="101" key="1"/><Section id="102" key="2"/></MediaContainer>)";

class PlexInviteTest : public test::PlexFixture {
 protected:
  void SetUp() override {
    logging::app_log().clear();
    clock_ = &manual_;
    make_linked_app();
    orchestrator::PlexStatus st = app_->plex_status();
    st.server_name = "Den";
    app_->plex()->status.set(st);
    account_.set_resources(json::array(
        {{{"name", "Den"}, {"provides", "server"}, {"clientIdentifier", "machine-1"}, {"owned", true}}}));
    account_.set_server_xml(std::string(kXml));
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const auto p = test::free_loopback_port();
      ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) {
        s.syncplay.enabled = true;
        s.syncplay.port = p;
      }));
      run(app_->apply());
      if (app_->syncplay_port() == p) port_ = p;
    }
    ASSERT_NE(port_, 0);
  }
  void sharing(bool on) {
    ASSERT_TRUE(app_->modify_settings([&](config::Settings& s) { s.plex.share_with_syncplay = on; }));
    run(app_->sync_plex_sharing());
  }
  // A client of the extension, logged in; its first services line in `plex`.
  std::unique_ptr<test::LineClient> join(const std::string& name, json* plex = nullptr) {
    auto c = std::make_unique<test::LineClient>(port_);
    EXPECT_TRUE(c->connected());
    json hello = json::parse(test::hello(name));
    hello["Hello"]["features"] = {{"corvanith", {{"protocol", 1}}}};
    EXPECT_TRUE(c->send_line(hello.dump()));
    auto line = c->read_line_containing("\"session\"");
    EXPECT_TRUE(line);
    if (line && plex) *plex = json::parse(*line)["Corvanith"]["plex"];
    return c;
  }
  // The client's next services line's Plex descriptor.
  json next_plex(test::LineClient& c) {
    auto line = c.read_line_containing("\"capabilities\"");
    return line ? json::parse(*line)["Corvanith"]["plex"] : json("no line");
  }
  json ask(const std::string& plex_name) {
    auto c = join("member" + std::to_string(++members_));
    EXPECT_TRUE(c->send_line(json{{"Corvanith", {{"plexInvite", {{"username", plex_name}}}}}}.dump()));
    auto line = c->read_line_containing("\"plexInvite\"", std::chrono::seconds(40));
    return line ? json::parse(*line)["Corvanith"]["plexInvite"] : json("no answer");
  }
  static json refused(std::string text) { return json{{"error", std::move(text)}, {"ok", false}}; }

  std::uint16_t port_ = 0;
  int members_ = 0;
};

TEST_F(PlexInviteTest, TheDescriptorIsAnnouncedWhileSharedThenWithdrawn) {
  json first;
  auto c = join("ann", &first);
  EXPECT_EQ(first, json({{"available", false}}));

  sharing(true);
  const std::string lan = "http://192.168.1.10:" + std::to_string(plex_.port());
  EXPECT_EQ(next_plex(*c),
            json({{"addresses", {lan}}, {"available", true}, {"machine", "machine-1"}, {"proxy", false}, {"serverName", "Den"}}));
  json later;
  auto d = join("dan", &later);
  EXPECT_EQ(later["machine"], "machine-1");

  // A pass with nothing changed sends no services line.
  run(app_->sync_plex_sharing());
  EXPECT_FALSE(c->read_line_containing("\"capabilities\"", std::chrono::milliseconds(300)));

  sharing(false);
  EXPECT_EQ(next_plex(*c), json({{"available", false}}));
  EXPECT_EQ(next_plex(*d), json({{"available", false}}));
}

TEST_F(PlexInviteTest, AnInviteSendsItsBodyAndKeepsTheInvite) {
  sharing(true);
  manual_.set_wall(platform::WallTime(std::chrono::seconds(1'800'000'000)));
  EXPECT_EQ(ask("Bob@Example.com"), json({{"ok", true}}));
  ASSERT_EQ(account_.count("POST /api/v2/shared_servers"), 1u);
  test::LoggedRequest post;
  for (const auto& r : account_.requests())
    if (r.method == "POST") post = r;
  EXPECT_EQ(post.path, "/api/v2/shared_servers");
  EXPECT_EQ(post.body,
            R"({"invitedEmail":"Bob@Example.com","librarySectionIds":[101,102],"machineIdentifier":"machine-1",)"
            R"("settings":{"allowCameraUpload":false,"allowChannels":false,"allowSync":false,"filterMovies":"",)"
            R"("filterMusic":"","filterTelevision":""}})");
  EXPECT_EQ(post.headers.get("X-Plex-Token"), "tok-approved");
  const auto invited = app_->settings().plex.invited;
  ASSERT_EQ(invited.size(), 1u);
  EXPECT_EQ(invited[0], (config::PlexInvite{"55", "bob", "member1", "9001", 1'800'000'000}));
  EXPECT_EQ(test::log_count("invited a Syncplay user to Plex"), 1u);

  // The same Plex user again (letters in another case), and the same share
  // confirmed for another name: success, nothing new.
  EXPECT_EQ(ask("BOB"), json({{"ok", true}}));
  EXPECT_EQ(account_.count("POST /api/v2/shared_servers"), 1u);
  EXPECT_EQ(ask("robert"), json({{"ok", true}}));
  EXPECT_EQ(account_.count("POST /api/v2/shared_servers"), 2u);
  EXPECT_EQ(app_->settings().plex.invited.size(), 1u);

  // Without an `invited` object the answer's other members are used.
  account_.set_invite_answer({{"id", "9002"}, {"invitedId", "66"}});
  EXPECT_EQ(ask("carol"), json({{"ok", true}}));
  ASSERT_EQ(app_->settings().plex.invited.size(), 2u);
  EXPECT_EQ(app_->settings().plex.invited[1], (config::PlexInvite{"66", "carol", "member4", "9002", 1'800'000'000}));

  // Names the service chose are kept at the peer-text length (a character
  // of two bytes is never cut in half).
  const std::string long_name = "\xC3\xA9" + std::string(1 << 20, 'u');
  account_.set_invite_answer(
      {{"id", "9003"}, {"invited", {{"id", std::string(1 << 20, '7')}, {"username", long_name}}}});
  EXPECT_EQ(ask("dave"), json({{"ok", true}}));
  ASSERT_EQ(app_->settings().plex.invited.size(), 3u);
  EXPECT_EQ(app_->settings().plex.invited[2].username, long_name.substr(0, 201));
  EXPECT_EQ(app_->settings().plex.invited[2].plex_user_id, std::string(200, '7'));
}

TEST_F(PlexInviteTest, EveryRefusalReachesTheMember) {
  EXPECT_EQ(ask("bob"), refused("Plex sharing is off on this server"));  // nothing announced
  sharing(true);
  struct Case {
    std::string name;
    std::function<void()> given;
    std::string error;
    std::function<void()> undo;
    bool whole = true;  // else `error` is how it starts
  };
  const std::vector<Case> cases = {
      {"sharing turned off since the pass",
       [&] { ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.share_with_syncplay = false; })); },
       "Plex sharing is off on this server",
       [&] { ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.share_with_syncplay = true; })); }},
      {"no machine id",
       [&] { ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.machine_id.reset(); })); },
       "Plex is not running",
       [&] { ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.machine_id = "machine-1"; })); }},
      {"not linked", [&] { app_->set_plex_token(std::nullopt); }, std::string(kLinkFirst),
       [&] { app_->set_plex_token("tok-approved"); }},
      {"no chosen library known",
       [&] {
         ASSERT_TRUE(app_->modify_settings(
             [](config::Settings& s) { s.plex.shared_sections = std::vector<std::string>{"9"}; }));
       },
       "No Plex libraries are shared with Syncplay users",
       [&] { ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.shared_sections.reset(); })); }},
      {"sections unreadable", [&] { account_.set_server_xml("<MediaContainer"); },
       "127.0.0.1 sections: ", [&] { account_.set_server_xml(std::string(kXml)); }, false},
      {"unconfirmed", [&] { account_.set_invite_answer({{"invitedId", "66"}}); },
       "127.0.0.1 did not confirm the invite", nullptr},
      {"a share id that would leave its path segment",
       [&] { account_.set_invite_answer({{"id", ".."}, {"invitedId", "66"}}); },
       "127.0.0.1 did not confirm the invite", nullptr},
      {"a machine id that would leave its path segment",
       [&] { ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.machine_id = ".."; })); },
       R"(Plex libraries: ".." is not a valid identifier)",
       [&] { ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.machine_id = "machine-1"; })); }},
      {"refused with a message",
       [&] {
         account_.script().script("POST /api/v2/shared_servers",
                                  {{.status = 422, .body = R"({"errors":[{"message":"Invalid email"}]})"}});
       },
       "Plex invite: Invalid email", nullptr},
      {"the account rejects the token",
       [&] { account_.script().script("POST /api/v2/shared_servers", {{.status = 401}}); },
       std::string(kSignInExpired), nullptr},
  };
  // Plex took the invite but the settings cannot keep it: the member hears
  // why and nothing is recorded.
  {
    auto c = join("member-save");
    json got;
    {
      test::FileSizeLimit limit(8);
      EXPECT_TRUE(c->send_line(json{{"Corvanith", {{"plexInvite", {{"username", "zoe"}}}}}}.dump()));
      auto line = c->read_line_containing("\"plexInvite\"", std::chrono::seconds(40));
      got = line ? json::parse(*line)["Corvanith"]["plexInvite"] : json("no answer");
    }
    EXPECT_EQ(got["ok"], false) << got;
    EXPECT_NE(got.value("error", "").find("File too large"), std::string::npos) << got;
    EXPECT_TRUE(app_->settings().plex.invited.empty());
  }
  for (const auto& c : cases) {
    c.given();
    const json got = ask("zoe");
    if (c.whole) {
      EXPECT_EQ(got, refused(c.error)) << c.name;
    } else {
      EXPECT_EQ(got["ok"], false) << c.name;
      EXPECT_TRUE(got.value("error", "").starts_with(c.error)) << c.name << ": " << got;
    }
    if (c.undo) c.undo();
  }
  EXPECT_TRUE(app_->settings().plex.invited.empty());
  EXPECT_FALSE(app_->plex_token());  // the last case forgot the link

  // A hook whose App is gone.
  auto hook = orchestrator::plex_invite_hook(std::weak_ptr<orchestrator::App>());
  auto task = (*hook)("zoe", "member");
  EXPECT_EQ(run(std::move(task)), Result<void>(fail(std::string("The server is shutting down"))));
}

// The sharing syncs run beside the status watcher: a room join while the
// account service holds the ownership look-up still reaches the status.
TEST_F(PlexInviteTest, AHangingAccountRequestDoesNotHoldBackTheStatus) {
  account_.script().script("GET /api/v2/resources", {{.hang = true}});
  ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.share_with_syncplay = true; }));
  std::mutex mutex;
  std::vector<std::string> published;
  orchestrator::WatcherOutputs out;
  out.emit_status = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    published.push_back(text);
  };
  boost::asio::co_spawn(runtime_.executor(), orchestrator::status_watcher(app_, notify_, out), boost::asio::detached);
  auto published_with = [&](std::string_view needle) {
    return test::wait_for([&] {
      manual_.advance(std::chrono::milliseconds(50));
      std::lock_guard lock(mutex);
      return !published.empty() && published.back().find(needle) != std::string::npos;
    });
  };
  app_->changed();
  ASSERT_TRUE(test::wait_for([&] {
    manual_.advance(std::chrono::milliseconds(50));
    return account_.count("GET /api/v2/resources") == 1;
  }));
  // Ten seconds into the look-up, on the stepped clock.
  manual_.advance(std::chrono::seconds(10));
  auto c = join("latecomer");
  EXPECT_TRUE(published_with("\"latecomer\""));
  EXPECT_EQ(account_.count("GET /api/v2/resources"), 1u);
}

}  // namespace
}  // namespace hostdesk::plex
