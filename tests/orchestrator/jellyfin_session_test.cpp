// The administrator session against the stand-in Jellyfin: the token taken
// from Jellyfin's database at start-up and on demand, and the recovery rule
// (one forced key and one retry after a 401, decided on the status, one
// provisioning at a time) around the library refresh.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "app_fixture.h"
#include "jellyfin/db.h"
#include "logging/app_log.h"
#include "secrets/secrets.h"
#include "support/fake_jellyfin.h"
#include "support/jellyfin_db.h"
#include "support/log_marks.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAdminGuid = "5A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr const char* kAdminId = "5a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr const char* kRejected = "The key was rejected";
// The tests count this log line to learn how many keys a forced provisioning wrote.
constexpr const char* kProvisioned = "provisioned CorvanithHostdesk administrator key in Jellyfin database";

// Each test calls start_fake() before app_running() when it wants a key, because the App reads the
// database while it is being built. Log marks then separate what start-up logged from what the
// tested call logs.
class JellyfinSessionTest : public AppFixture {
 protected:
  fs::path jf() const { return dirs().data / "jellyfin"; }

  // The stand-in with an administrator in its fresh database.
  void start_fake(json modes = json::object()) {
    // Only "admin" is overwritten, so a "script" the caller passes in stays in effect.
    modes["admin"] = {{"id", kAdminGuid}, {"name", "root-admin"}};
    port = free_tcp_port();
    fake.emplace(jf(), port, modes);
    ASSERT_TRUE(fake->ready());
  }
  std::shared_ptr<orchestrator::App> app_running() {
    auto o = options();
    o.clock = &clock_;
    auto app = make_app(std::move(o));
    (void)app->modify_settings([&](config::Settings& s) { s.jellyfin.http_port = port; });
    // The phase is set by hand, since a rescan is refused with "Jellyfin is not running yet" in a
    // phase such as "starting".
    app->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "running"; });
    return app;
  }
  std::vector<std::string> key_tokens() const {
    std::vector<std::string> out;
    // Reads the database file itself, so a test can compare what Jellyfin would accept with what
    // the App holds.
    for (const auto& r : read_key_rows(jellyfin::db::database_path(jf())))
      if (r.name == "CorvanithHostdesk") out.push_back(r.token);
    return out;
  }
  std::vector<std::string> tokens_sent(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : fake->requests(path)) {
      const std::string a = r.value("authorization", "");
      const auto at = a.find("Token=\"");
      // Token=" is 7 characters long, so the value starts at `at + 7` and runs to the next quote:
      // with `at` 0 and the quote at 9, two characters are taken. A request without a token adds
      // an empty string, which keeps one entry per request.
      out.push_back(at == std::string::npos ? "" : a.substr(at + 7, a.find('"', at + 7) - at - 7));
    }
    return out;
  }

  // The token of the context jellyfin_api() builds, or its failure.
  Result<std::string> api_token(orchestrator::App& app) {
    // The App comes in as a parameter because a coroutine keeps its parameters in its own frame,
    // while captures would stay in the lambda object.
    auto body = [](orchestrator::App& a) -> platform::Task<Result<std::string>> {
      auto api = co_await a.jellyfin_api();
      if (!api) co_return fail(api.error());
      co_return api->token().value_or("");
    };
    return run(body(app));
  }

  std::uint16_t port = 0;
  std::optional<FakeJellyfinServer> fake;
};

TEST_F(JellyfinSessionTest, StartUpRestoresTheDatabasesKeyAndRecordsTheAdministrator) {
  start_fake();
  // Taken before the App is built, since the restore line is logged during start-up.
  const auto mark = log_mark();
  auto app = app_running();
  EXPECT_EQ(logged(mark, "restored Jellyfin admin session from database").size(), 1u);
  const auto keys = key_tokens();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(app->jellyfin_token(), keys[0]);
  const auto s = app->settings();
  EXPECT_TRUE(s.jellyfin.setup_complete);
  EXPECT_EQ(s.jellyfin.admin_user, std::optional<std::string>("root-admin"));
  EXPECT_EQ(s.jellyfin.admin_user_id, std::optional<std::string>(kAdminId));
  EXPECT_EQ(secrets::load(dirs().config / secrets::kSecretsFileName, secrets::kJellyfinToken), keys[0]);

  // A sync that finds the key it holds changes and logs nothing.
  const auto settings_text = Sandbox::read(dirs().config / "settings.json");
  const int changes = changes_;
  const auto quiet = log_mark();
  run(app->sync_jellyfin_admin_session());
  // Lines are picked by sequence number after the mark; those below info level are tolerated.
  for (const auto& e : logging::app_log().snapshot()) {
    if (e.seq > quiet) {
      EXPECT_LT(e.level, log::Level::info) << e.message;
    }
  }
  EXPECT_EQ(changes_, changes);
  EXPECT_EQ(Sandbox::read(dirs().config / "settings.json"), settings_text);

  // The refresh goes out with that key.
  auto r = run(app->jellyfin_rescan());
  EXPECT_TRUE(r) << r.error();
  // Comparing whole lists also proves that a single request went out, with no retry.
  EXPECT_EQ(tokens_sent("/Library/Refresh"), keys);
}

// The first App runs before any database exists and is gone at the end of its scope, so the second
// one finds the administrator in the saved settings. It still takes the key, but leaves the name,
// the id and setup_complete alone.
TEST_F(JellyfinSessionTest, StartUpKeepsAnAdministratorAlreadyRecorded) {
  {
    auto first = make_app();
    ASSERT_TRUE(first->modify_settings([](config::Settings& s) {
      s.jellyfin.admin_user = "chosen";
      s.jellyfin.admin_user_id = "0000000000000000000000000000000a";
    }));
  }
  start_fake();
  auto app = app_running();
  EXPECT_TRUE(app->jellyfin_token());
  EXPECT_EQ(app->settings().jellyfin.admin_user, std::optional<std::string>("chosen"));
  EXPECT_EQ(app->settings().jellyfin.admin_user_id, std::optional<std::string>("0000000000000000000000000000000a"));
  EXPECT_FALSE(app->settings().jellyfin.setup_complete);
}

TEST_F(JellyfinSessionTest, TheRuleRetriesOnceAfterA401AndOnlyThen) {
  struct Case {
    const char* name;
    json script;  // answers to POST /Library/Refresh before the normal one
    bool remove_database;  // the forced provisioning finds nothing
    std::optional<std::string> error;
    std::size_t requests;
    // Counts both the rejection line and the failed provisioning line, so a 401 whose provisioning
    // fails gives 2.
    std::size_t warnings;  // lines of the rule
    bool key_replaced;
  };
  // The 500 row carries "(401)" in its body: a rule that searched the error text instead of the
  // status would retry there and send 2 requests, not 1.
  const Case cases[] = {
      {"401 then 200", json::array({{{"status", 401}}}), false, std::nullopt, 2, 1, true},
      {"401 twice", json::array({{{"status", 401}}, {{"status", 401}}}), false,
       "rescan: not signed in to Jellyfin (401)", 2, 1, true},
      {"401, provisioning fails", json::array({{{"status", 401}}}), true, "rescan: not signed in to Jellyfin (401)",
       1, 2, false},
      {"500 saying (401)", json::array({{{"status", 500}, {"body", "upstream said (401)"}}}), false,
       "rescan: 500 Internal Server Error: upstream said (401)", 1, 0, false},
      {"404", json::array({{{"status", 404}}}), false, "rescan: 404 Not Found", 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fs::remove_all(jf());
    start_fake({{"script", {{"POST /Library/Refresh", c.script}}}});
    auto app = app_running();
    const auto before = app->jellyfin_token();
    ASSERT_TRUE(before);
    // Removed only after start-up, so the App still holds a token to send and just the forced
    // provisioning comes up empty.
    if (c.remove_database) fs::remove(jellyfin::db::database_path(jf()));
    const auto mark = log_mark();
    auto r = run(app->jellyfin_rescan());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(fake->requests("/Library/Refresh").size(), c.requests);
    const auto rejected = logged(mark, "Jellyfin token rejected (401), reprovisioning admin session from database and retrying");
    const auto unprovisioned = logged(mark, "could not reprovision Jellyfin admin session from database");
    EXPECT_EQ(rejected.size() + unprovisioned.size(), c.warnings);
    EXPECT_EQ(logged(mark, kProvisioned).size(), c.key_replaced ? 1u : 0u);
    // When provisioning fails, the rejected token is kept rather than cleared.
    EXPECT_EQ(app->jellyfin_token() != before, c.key_replaced);
    if (c.key_replaced) {
      const auto sent = tokens_sent("/Library/Refresh");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0], *before);
      EXPECT_EQ(std::optional<std::string>(sent[1]), app->jellyfin_token());
      // The new key takes the place of the old row instead of being added beside it.
      EXPECT_EQ(key_tokens(), std::vector<std::string>{sent[1]});
    }
  }
}

TEST_F(JellyfinSessionTest, ParallelRejectionsProvisionOneKey) {
  start_fake();
  fs::create_directories(dirs().config);
  // A stored token wins over the database at start-up, so the App begins with a key that the
  // database does not contain.
  ASSERT_TRUE(secrets::store(dirs().config / secrets::kSecretsFileName, secrets::kJellyfinToken,
                             "ffffffffffffffffffffffffffffffff"));
  auto app = app_running();
  ASSERT_EQ(app->jellyfin_token(), std::optional<std::string>("ffffffffffffffffffffffffffffffff"));
  const auto mark = log_mark();
  constexpr int kCalls = 8;
  std::vector<std::future<Result<void>>> calls;
  // All eight calls are spawned before any is waited for, so their rejections can overlap. Each
  // must succeed, yet only one may write a key; the others have to use that one.
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(boost::asio::co_spawn(runtime_.executor(), app->jellyfin_rescan(), boost::asio::use_future));
  for (auto& f : calls) {
    // The bounded wait turns a deadlock between the calls into a failure, where get() alone would
    // hang.
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error();
  }
  EXPECT_EQ(logged(mark, kProvisioned).size(), 1u);
  const auto keys = key_tokens();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(app->jellyfin_token(), keys[0]);
}

TEST_F(JellyfinSessionTest, WithoutARunningServerOrAnyKeyNothingIsSent) {
  start_fake();
  // Deleted before the App starts, so start-up has no key to find.
  fs::remove(jellyfin::db::database_path(jf()));
  auto app = app_running();
  EXPECT_FALSE(app->jellyfin_token());
  auto signed_out = run(app->jellyfin_rescan());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in to Jellyfin first");

  fs::create_directories(dirs().config);
  // No token is held here either, yet the error now names the server: the phase is checked before
  // the sign-in.
  app->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "starting"; });
  auto stopped = run(app->jellyfin_rescan());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Jellyfin is not running yet");
  EXPECT_TRUE(fake->requests("/Library").empty());
}

TEST_F(JellyfinSessionTest, AFailedDatabaseRunHoldsTheNextOneBackAndKeepsWhatIsHeld) {
  // A folder where the database file should be: it cannot be opened.
  fs::create_directories(jellyfin::db::database_path(jf()));
  auto o = options();
  o.clock = &clock_;
  auto app = make_app(std::move(o));
  (void)app->modify_settings([](config::Settings& s) { s.jellyfin.admin_user = "kept"; });
  app->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "running"; });
  // Compared at the end to show that the failed runs left the settings file, with its recorded
  // administrator, untouched.
  const auto settings_text = Sandbox::read(dirs().config / "settings.json");

  // Start-up failed already: the hold applies at once.
  auto mark = log_mark();
  auto held = api_token(*app);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Sign in to Jellyfin first");
  // The missing warning is the evidence that the database was not tried again; the error alone
  // would look the same after a real attempt.
  EXPECT_TRUE(logged(mark, "could not ensure").empty());

  // The clock has stood still since start-up, so this step lands exactly on the end of the hold,
  // where a new attempt is already allowed.
  clock_.advance(orchestrator::kDbRetryHold);
  mark = log_mark();
  auto tried = api_token(*app);
  ASSERT_FALSE(tried);
  const auto warned = logged(mark, "could not ensure Jellyfin admin session from database");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("open jellyfin.db: "), std::string::npos) << warned[0];

  mark = log_mark();
  // The second failure began a new hold, and one second short of its end the database is still
  // left alone.
  clock_.advance(orchestrator::kDbRetryHold - 1s);
  EXPECT_FALSE(api_token(*app));
  EXPECT_TRUE(logged(mark, "could not ensure").empty());
  EXPECT_FALSE(app->jellyfin_token());
  EXPECT_EQ(Sandbox::read(dirs().config / "settings.json"), settings_text);
}

}  // namespace
}  // namespace hostdesk::test
