// Linking a Plex account by code, on a stepped clock against the account
// stand-in: the code's lifetime, the 2 s polls, approval and what it
// stores, expiry, the throttled WARN lines, cancelling, a replaced link,
// signing out and looking at the server again.
#include "plex/link.h"

#include <gtest/gtest.h>

#include "commands/plex_commands.h"
#include "logging/app_log.h"
#include "plex/account.h"
#include "plex/plex_fixture.h"
#include "secrets/secrets.h"

namespace hostdesk::plex {
namespace {

using nlohmann::json;
using test::wait_for;

class PlexLinkTest : public test::PlexFixture {
 protected:
  void SetUp() override {
    logging::app_log().clear();
    clock_ = &manual_;
    make_app();
  }
  json start() {
    auto r = run(commands::plex_link_start(app_, runtime_.executor()));
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r)["plexAccount"] : json();
  }
  std::size_t polls() const { return account_.count("GET /api/v2/pins/{id}"); }
  // Steps 2 s at a time until `done` holds (at most `limit` steps).
  bool step_until(const std::function<bool()>& done, int limit = 1000) {
    for (int i = 0; i < limit && !done(); ++i) {
      if (!wait_for([&] { return manual_.listener_count() > 0 || done(); })) return false;
      if (done()) break;
      const auto before = polls();
      manual_.advance(kPollEvery);
      // The timer fired and the poll it allows went out (or the task ended);
      // the next round waits for the task's next sleep.
      if (!wait_for([&] { return polls() > before || done(); })) return false;
    }
    return done();
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : logging::app_log().snapshot())
      if (e.level == log::Level::warn && e.message.find("Plex link check failed") != std::string::npos)
        out.push_back(e.message);
    return out;
  }
  std::int64_t now() const { return manual_.wall_unix(); }
};

TEST_F(PlexLinkTest, TheCodesLifetimeIsBoundedToOneMinuteToHalfAnHour) {
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {30, 60}, {7200, 1800}, {nullptr, 60}, {0, 60}, {600, 600}, {3600, 1800}};
  for (const auto& [expires, lifetime] : cases) {
    account_.set_pin(expires, -1, "tok");
    const auto account = start();
    EXPECT_EQ(account["link"]["expiresAt"], now() + lifetime) << expires.dump();
    EXPECT_TRUE(account["link"]["code"].get<std::string>().starts_with("CODE"));
    commands::plex_link_cancel(*app_);
  }
  EXPECT_EQ(link_lifetime(59), std::chrono::seconds(60));
  EXPECT_EQ(link_lifetime(1801), std::chrono::seconds(1800));
}

TEST_F(PlexLinkTest, ASecondStartSendsNothingAndTheFirstPollComesAfterTwoSeconds) {
  account_.set_pin(30, -1, "tok");
  const auto first = start();
  const auto again = start();
  EXPECT_EQ(first["link"], again["link"]);
  EXPECT_EQ(account_.count("POST /api/v2/pins"), 1u);
  EXPECT_EQ(account_.requests().at(0).query, "strong=false");
  EXPECT_FALSE(account_.requests().at(0).headers.has("X-Plex-Token"));

  ASSERT_TRUE(asleep());
  EXPECT_EQ(polls(), 0u);
  manual_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(asleep());
  EXPECT_EQ(polls(), 0u);
  manual_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_for([&] { return polls() == 1u; }));

  // 30 s reads as a minute: 29 polls, then the code expires at 60 s.
  ASSERT_TRUE(step_until([&] { return app_->plex_account_error().has_value(); }));
  EXPECT_EQ(app_->plex_account_error(), "The link code expired. Get a new one.");
  EXPECT_EQ(polls(), 29u);
  EXPECT_EQ(app_->plex_link(), std::nullopt);
  EXPECT_EQ(app_->plex_token(), std::nullopt);
  // The next start clears the error.
  start();
  EXPECT_EQ(app_->plex_account_error(), std::nullopt);
}

TEST_F(PlexLinkTest, ApprovalStoresTheTokenAndTheUserThenApplies) {
  account_.set_pin(1800, 3, "tok-approved");
  account_.set_user({{"username", ""}, {"title", "Alice T"}});
  // An empty token is not an approval.
  account_.script().script("GET /api/v2/pins/{id}",
                           {{.status = 200, .body = R"({"id":7000,"code":"CODE7000","authToken":""})"}});
  start();
  ASSERT_TRUE(step_until([&] { return app_->plex_token().has_value(); }));
  ASSERT_TRUE(wait_for([&] { return app_->settings().plex.account_user.has_value(); }));
  EXPECT_EQ(polls(), 4u);  // the empty token, then approval at the third counted poll
  EXPECT_EQ(app_->plex_token(), "tok-approved");
  EXPECT_EQ(app_->settings().plex.account_user, "Alice T");
  EXPECT_EQ(secrets::load(app_->config_dir() / secrets::kSecretsFileName, secrets::kPlexToken), "tok-approved");
  EXPECT_EQ(app_->plex_link(), std::nullopt);
  EXPECT_EQ(app_->plex_account_error(), std::nullopt);
  const auto user_req = account_.requests().back();
  EXPECT_EQ(user_req.path, "/api/v2/user");
  EXPECT_EQ(user_req.headers.get("X-Plex-Token"), "tok-approved");
  // The apply handed the token to the probe's record.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(app_->plex()->mutex);
    return app_->plex()->token == "tok-approved";
  }));
  bool logged = false;
  for (const auto& e : logging::app_log().snapshot())
    logged |= e.level == log::Level::info && e.message.find("linked a 127.0.0.1 account") != std::string::npos &&
              e.message.find("Alice T") != std::string::npos;
  EXPECT_TRUE(logged);
  const auto snap = json::parse(app_->snapshot().json_text())["plexAccount"];
  EXPECT_EQ(snap["signedIn"], true);
  EXPECT_EQ(snap["ownsServer"], nullptr);
}

TEST_F(PlexLinkTest, AUserRequestFailureLeavesTheAccountUnlinkedWithItsText) {
  account_.set_pin(1800, 1, "tok-approved");
  account_.script().script("GET /api/v2/user", {{.status = 500}});
  start();
  ASSERT_TRUE(step_until([&] { return app_->plex_account_error().has_value(); }));
  EXPECT_EQ(app_->plex_account_error(), "Plex account: 500 Internal Server Error");
  EXPECT_EQ(app_->plex_token(), std::nullopt);
  EXPECT_EQ(secrets::load(app_->config_dir() / secrets::kSecretsFileName, secrets::kPlexToken), std::nullopt);
}

TEST_F(PlexLinkTest, FailingPollsGoOnUntilExpiryWithThrottledWarnings) {
  account_.set_pin(200, -1, "tok");
  std::vector<test::StandInReply> failing(120, {.status = 503});
  failing[40] = {.status = 200, .body = R"({"code":"x"})"};  // a new text, once
  account_.script().script("GET /api/v2/pins/{id}", failing);
  start();
  ASSERT_TRUE(step_until([&] { return app_->plex_account_error().has_value(); }));
  EXPECT_EQ(app_->plex_account_error(), "The link code expired. Get a new one.");
  EXPECT_EQ(polls(), 99u);
  const auto w = warnings();
  // 503 at 2 s; repeated at 62 s; the bad pin at 82 s; 503 again at 84 s,
  // then repeated at 144 s.
  ASSERT_EQ(w.size(), 5u) << ::testing::PrintToString(w);
  EXPECT_NE(w[0].find("link code: 503 Service Unavailable"), std::string::npos) << w[0];
  EXPECT_EQ(w[0].find("repeated"), std::string::npos);
  EXPECT_NE(w[1].find("repeated=30"), std::string::npos) << w[1];
  EXPECT_NE(w[2].find("link code: missing field `id`"), std::string::npos) << w[2];
  EXPECT_NE(w[3].find("503"), std::string::npos) << w[3];
  EXPECT_NE(w[4].find("repeated=30"), std::string::npos) << w[4];
}

TEST_F(PlexLinkTest, ABadPinOrAFailingServiceEndsTheStart) {
  account_.script().script("POST /api/v2/pins", {{.status = 201, .body = R"({"code":"x"})"},
                                                 {.status = 201, .body = R"({"id":"7","code":"x"})"},
                                                 {.status = 422, .body = R"({"errors":[{"message":"Too many"}]})"}});
  const std::vector<std::string> texts = {"link code: missing field `id`",
                                          "link code: invalid type: string \"7\", expected u64 at `id`", "link code: Too many"};
  for (const auto& t : texts) {
    auto r = run(commands::plex_link_start(app_, runtime_.executor()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), t);
  }
  // The reader quotes a refused value: within the peer-text length.
  account_.script().script(
      "POST /api/v2/pins",
      {{.status = 201, .body = R"({"id":")" + std::string(3 << 20, '7') + R"(","code":"x"})"}});
  auto r = run(commands::plex_link_start(app_, runtime_.executor()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("link code: invalid type: string \"777")) << r.error().substr(0, 80);
  EXPECT_EQ(r.error().size(), std::string("link code: ").size() + 200);
  EXPECT_EQ(app_->plex_link(), std::nullopt);
}

// The code and the account's name reach the page, the snapshot and the
// log cut to the peer-text length.
TEST_F(PlexLinkTest, TheCodeAndTheAccountNameAreBounded) {
  const std::string long_text(3 << 20, 'c');
  account_.script().script(
      "POST /api/v2/pins",
      {{.status = 201, .body = R"({"id":7000,"code":")" + long_text + R"(","expiresIn":1800})"}});
  account_.script().script("GET /api/v2/pins/{id}",
                           {{.status = 200, .body = R"({"id":7000,"code":"x","authToken":"tok-approved"})"}});
  account_.set_user({{"username", long_text}});
  EXPECT_EQ(start()["link"]["code"], std::string(200, 'c'));
  ASSERT_TRUE(step_until([&] { return app_->settings().plex.account_user.has_value(); }));
  EXPECT_EQ(app_->settings().plex.account_user, std::string(200, 'c'));
}

TEST_F(PlexLinkTest, CancelStopsThePollingAndClearsTheError) {
  account_.set_pin(60, -1, "tok");
  start();
  step(kPollEvery);
  ASSERT_TRUE(wait_for([&] { return polls() == 1u; }));
  app_->set_plex_account_error("old");
  const int before = changes_;
  const auto snap = json::parse(commands::plex_link_cancel(*app_))["plexAccount"];
  EXPECT_EQ(snap["link"], nullptr);
  EXPECT_EQ(snap["error"], nullptr);
  EXPECT_GT(changes_, before);
  // The aborted task ends without polling again or writing the expiry.
  ASSERT_TRUE(wait_for([&] { return manual_.listener_count() == 0; }));
  manual_.advance(std::chrono::minutes(5));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(app_->plex_account_error(), std::nullopt);
  // With nothing pending it still answers and calls the hook.
  const int again = changes_;
  commands::plex_link_cancel(*app_);
  EXPECT_GT(changes_, again);
}

TEST_F(PlexLinkTest, AReplacedLinksTaskIsAbortedAndLeavesTheNewCodeAlone) {
  account_.set_pin(60, -1, "tok");
  start();
  step(kPollEvery);
  ASSERT_TRUE(wait_for([&] { return polls() == 1u; }));
  auto newer = std::make_shared<orchestrator::PlexLinkTask>();
  app_->begin_plex_link({"NEWER", 99}, 424242, newer);
  ASSERT_TRUE(wait_for([&] { return manual_.listener_count() == 0; }));
  manual_.advance(std::chrono::minutes(2));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(app_->plex_link(), (orchestrator::PlexLink{"NEWER", 99}));
  EXPECT_EQ(app_->plex_account_error(), std::nullopt);
  EXPECT_FALSE(app_->finish_plex_link(1));
  EXPECT_TRUE(app_->finish_plex_link(424242));
}

TEST_F(PlexLinkTest, LogoutKeepsAPendingCodeAndRefreshWakesTheProbe) {
  const auto file = app_->config_dir() / secrets::kSecretsFileName;
  ASSERT_TRUE(secrets::store(file, secrets::kPlexToken, "tok"));
  app_->set_plex_token("tok");
  app_->set_plex_ownership(orchestrator::PlexOwnership{"m", true});
  ASSERT_TRUE(save_account_user(*app_, "alice"));
  account_.set_pin(600, -1, "tok");
  start();
  auto out = run(commands::plex_logout(app_));
  ASSERT_TRUE(out) << out.error();
  const auto snap = json::parse(*out)["plexAccount"];
  EXPECT_EQ(snap["signedIn"], false);
  EXPECT_TRUE(snap["link"].is_object());
  EXPECT_EQ(app_->settings().plex.account_user, std::nullopt);
  EXPECT_EQ(secrets::load(file, secrets::kPlexToken), std::nullopt);
  EXPECT_EQ(app_->plex_ownership(), std::nullopt);

  app_->set_plex_ownership(orchestrator::PlexOwnership{"m", false});
  app_->set_plex_lookup_failed_at(manual_.now_mono());
  (void)app_->plex()->wake.try_consume();
  const int changes = changes_;
  commands::plex_refresh(*app_);
  EXPECT_EQ(changes_, changes + 1);
  EXPECT_EQ(app_->plex_ownership(), std::nullopt);
  EXPECT_EQ(app_->plex_lookup_failed_at(), std::nullopt);
  EXPECT_TRUE(app_->plex()->wake.try_consume());
}

}  // namespace
}  // namespace hostdesk::plex
