// The Jellyfin commands through the window's dispatch against the stand-in
// Jellyfin: first-run set-up and sign-in, sign-out, the library commands
// with the queries they send, browsing, artwork and deletion.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <fstream>

#include "command_fixture.h"
#include "jellyfin/db.h"
#include "logging/app_log.h"
#include "paths/app_dirs.h"
#include "secrets/secrets.h"
#include "support/fake_jellyfin.h"
#include "support/file_size_limit.h"
#include "support/jellyfin_db.h"
#include "support/log_marks.h"

namespace hostdesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAdminGuid = "6B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
constexpr const char* kAdminId = "6b1c2d3e4f5061728394a5b6c7d8e9f0";
constexpr const char* kLibraryId = "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0";

std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return "<none>";
  std::stringstream in(target.substr(q + 1));
  for (std::string pair; std::getline(in, pair, '&');) {
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string v = pair.substr(eq + 1), out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size()) {
        // Both hex digits must be there, otherwise the percent sign is kept as it is. For %2F the
        // two digits give 47, a slash, and i moves on by two here and by one more in the loop.
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return "<none>";
}

class JellyfinCommands : public CommandFixture {
 protected:
  void SetUp() override {}
  fs::path jf() const { return paths::app_dirs().value().data / "jellyfin"; }

  // The stand-in (an administrator in its database unless `fresh`), then the
  // App, told that Jellyfin runs on the stand-in's port.
  void start(json modes = json::object(), bool fresh = false) {
    if (!modes.is_object()) modes = json::object();
    // A fresh server has no administrator, which leaves the first-run wizard open.
    if (!fresh) modes["admin"] = {{"id", kAdminGuid}, {"name", "root-admin"}};
    port = free_port();
    fake.emplace(jf(), port, modes);
    ASSERT_TRUE(fake->ready());
    build();
    (void)app_->modify_settings([&](config::Settings& s) { s.jellyfin.http_port = port; });
    // The commands look at this phase before they talk to the server, and with "off" a set-up is
    // refused as not running yet. No real Jellyfin process sets it here.
    app_->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "running"; });
  }
  std::vector<json> sent(const std::string& method, const std::string& prefix) const {
    std::vector<json> out;
    for (auto& r : fake->requests(prefix))
      if (r["method"] == method) out.push_back(r);
    return out;
  }

  std::uint16_t port = 0;
  std::optional<FakeJellyfinServer> fake;
};

TEST_F(JellyfinCommands, SetUpRunsTheWizardSignsInAndRecordsTheAdministrator) {
  start({{"user_ids", {{"ädmin", "1234abcd1234abcd1234abcd1234abcd"}}}}, true);
  const auto mark = log_mark();
  // Blanks around the user name are cut, but the password keeps its leading one, as the bodies
  // below show. A server name of blanks only falls back to CorvanithHostdesk.
  auto a = call("jellyfin_setup", {{"serverName", "   "}, {"username", "  ädmin "}, {"password", " äöü"}});
  ASSERT_TRUE(a.ok) << a.text;
  const auto snap = a.json();
  EXPECT_EQ(snap["jellyfinSignedIn"], true);
  EXPECT_EQ(snap["settings"]["jellyfin"]["adminUser"], "ädmin");
  EXPECT_EQ(snap["settings"]["jellyfin"]["adminUserId"], "1234abcd1234abcd1234abcd1234abcd");
  EXPECT_EQ(snap["settings"]["jellyfin"]["setupComplete"], true);
  EXPECT_EQ(app_->jellyfin_token(), std::optional<std::string>("fake-access-token"));

  std::vector<std::pair<std::string, std::string>> wizard;
  for (const auto& r : fake->requests("/Startup/")) wizard.emplace_back(r["method"], r["path"]);
  // The order matters as much as the set: the configuration comes first, the user is read before
  // it is written, and the call that completes the wizard is last.
  EXPECT_EQ(wizard, (std::vector<std::pair<std::string, std::string>>{{"POST", "/Startup/Configuration"},
                                                                       {"GET", "/Startup/User"},
                                                                       {"POST", "/Startup/User"},
                                                                       {"POST", "/Startup/RemoteAccess"},
                                                                       {"POST", "/Startup/Complete"}}));
  const auto bodies = fake->requests("/Startup/");
  // Bodies are compared as text, so the order of the keys counts too. The index follows the
  // wizard's order above.
  EXPECT_EQ(bodies[0]["body"],
            R"({"MetadataCountryCode":"US","PreferredMetadataLanguage":"en","ServerName":"CorvanithHostdesk","UICulture":"en-US"})");
  EXPECT_EQ(bodies[1]["body"], "");
  EXPECT_EQ(bodies[2]["body"], R"({"Name":"ädmin","Password":" äöü"})");
  EXPECT_EQ(bodies[3]["body"], R"({"EnableAutomaticPortMapping":false,"EnableRemoteAccess":true})");
  EXPECT_EQ(bodies[4]["body"], "");
  const auto signin = fake->requests("/Users/AuthenticateByName");
  ASSERT_EQ(signin.size(), 1u);
  EXPECT_EQ(signin[0]["body"], R"({"Pw":" äöü","Username":"ädmin"})");
  // Quick Connect switched on with the new token.
  const auto config = sent("POST", "/System/Configuration");
  ASSERT_EQ(config.size(), 1u);
  // Only this one setting is looked for, since the rest of the configuration is not this test's
  // concern.
  EXPECT_NE(config[0]["body"].get<std::string>().find("\"QuickConnectAvailable\":true"), std::string::npos);
  EXPECT_EQ(logged(mark, "Jellyfin first-run setup complete").size(), 1u);
  // The program's own key is in the database beside the sign-in's token.
  const auto keys = read_key_rows(jellyfin::db::database_path(jf()));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "CorvanithHostdesk");

  // Now the wizard is complete: a second set-up sends no wizard call.
  auto again = call("jellyfin_setup", {{"serverName", "x"}, {"username", "other"}, {"password", "long enough"}});
  // The refusal comes before any wizard request, so the count of five from the first set-up stays
  // as it was.
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "This Jellyfin server is already set up. Sign in with its administrator account instead.");
  EXPECT_EQ(fake->requests("/Startup/").size(), 5u);
}

TEST_F(JellyfinCommands, SetUpRefusesBadInputBeforeAnyRequestAndNamesTheFailingStep) {
  struct Input {
    const char* user;
    const char* password;
    const char* error;
  };
  start({}, true);
  // With the phase off, the three input errors must still come first and only good input gets as
  // far as the running check.
  app_->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.phase = "off"; });
  // The third password is three characters in four bytes, because the last letter takes two in
  // UTF-8. Counting bytes would let it pass, so the row pins the minimum of four to characters.
  for (const Input& in : {Input{"   ", "secret", "Choose an administrator username"},
                          Input{"admin", "abc", "Use a password of at least 4 characters"},
                          Input{"admin", "ab\xc3\xa4", "Use a password of at least 4 characters"},
                          Input{"admin", "long enough", "Jellyfin is not running yet"}}) {
    auto a = call("jellyfin_setup", {{"serverName", ""}, {"username", in.user}, {"password", in.password}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, in.error) << in.user << "/" << in.password;
  }
  EXPECT_TRUE(fake->requests().empty());

  // Each wizard step fails under its own label; nothing is kept.
  const std::pair<const char*, const char*> steps[] = {
      {"POST /Startup/Configuration", "startup configuration"}, {"GET /Startup/User", "startup user"},
      {"POST /Startup/User", "create administrator"},           {"POST /Startup/RemoteAccess", "remote access"},
      {"POST /Startup/Complete", "finish setup"},
  };
  for (const auto& [route, label] : steps) {
    SCOPED_TRACE(label);
    // Server and App go before their folders are deleted, as both work in them. The settings
    // folder goes too, so that nothing kept from the last round can satisfy or break the checks on
    // the token and the administrator.
    fake.reset();
    app_.reset();
    fs::remove_all(jf());
    fs::remove_all(paths::app_dirs().value().config);
    // Only the step under test is scripted to fail, so the wizard gets past the ones before it and
    // the label shows where it stopped.
    start({{"script", {{route, json::array({{{"status", 500}, {"body", "nope"}}})}}}}, true);
    auto a = call("jellyfin_setup", {{"serverName", ""}, {"username", "admin"}, {"password", "secret"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, std::string(label) + ": 500 Internal Server Error: nope");
    EXPECT_FALSE(app_->jellyfin_token());
    EXPECT_FALSE(app_->settings().jellyfin.admin_user);
  }
}

TEST_F(JellyfinCommands, AQuickConnectFailureOnlyWarnsAndSignInReplacesTheAdministrator) {
  // Reading the server configuration fails, and that comes before switching Quick Connect on.
  // Set-up and sign-in are done by then, so the command must still succeed and leave a warning.
  start({{"script", {{"GET /System/Configuration", json::array({{{"status", 500}}})}}},
         {"users", {{"admin", "secret"}, {"second", "pw"}}},
         {"user_ids", {{"second", "2222222222222222"}}}},
        true);
  const auto mark = log_mark();
  auto a = call("jellyfin_setup", {{"serverName", "Home"}, {"username", "admin"}, {"password", "secret"}});
  ASSERT_TRUE(a.ok) << a.text;
  const auto warned = logged(mark, "could not enable Quick Connect");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("server configuration: 500 Internal Server Error"), std::string::npos) << warned[0];

  auto wrong = call("jellyfin_login", {{"username", "second"}, {"password", "bad"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.text, "Wrong Jellyfin username or password");
  // The name is trimmed before the sign-in, and the administrator recorded by the set-up is
  // replaced in both name and id.
  auto login = call("jellyfin_login", {{"username", "  second "}, {"password", "pw"}});
  ASSERT_TRUE(login.ok) << login.text;
  EXPECT_EQ(login.json()["settings"]["jellyfin"]["adminUser"], "second");
  EXPECT_EQ(login.json()["settings"]["jellyfin"]["adminUserId"], "2222222222222222");
}

TEST_F(JellyfinCommands, SignOutForgetsTheTokenAndTheNextCallTakesTheDatabasesKey) {
  start();
  // Each of the two is pushed to the other views, not only answered.
  const int before_login = changes_.load();
  auto login = call("jellyfin_login", {{"username", "admin"}, {"password", "secret"}});
  ASSERT_TRUE(login.ok) << login.text;
  // Greater than and not a fixed step, since one command may report more than one change. The
  // counter is atomic because the App can report from a runtime thread.
  EXPECT_GT(changes_.load(), before_login);
  const int before_logout = changes_.load();
  auto out = call("jellyfin_logout");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_GT(changes_.load(), before_logout);
  const auto snap = out.json();
  EXPECT_EQ(snap["jellyfinSignedIn"], false);
  EXPECT_TRUE(snap["settings"]["jellyfin"]["adminUser"].is_null());
  // Signing out drops the account but not the fact that the server is set up; otherwise the wizard
  // would be offered again for a server that refuses it.
  EXPECT_EQ(snap["settings"]["jellyfin"]["setupComplete"], true);
  EXPECT_FALSE(app_->jellyfin()->api());

  // No sign-in comes before this call. The key is taken from the database, and the administrator
  // with it: the name is root-admin from the database row and not the admin who signed in before,
  // and the id comes in its short form.
  auto libs = call("jellyfin_libraries");
  ASSERT_TRUE(libs.ok) << libs.text;
  const auto keys = read_key_rows(jellyfin::db::database_path(jf()));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(app_->jellyfin_token(), keys[0].token);
  EXPECT_EQ(app_->settings().jellyfin.admin_user, std::optional<std::string>("root-admin"));
  EXPECT_EQ(app_->settings().jellyfin.admin_user_id, std::optional<std::string>(kAdminId));
}

TEST_F(JellyfinCommands, SignOutThatCannotDeleteTheStoredTokenKeepsTheSession) {
  start();
  auto login = call("jellyfin_login", {{"username", "admin"}, {"password", "secret"}});
  ASSERT_TRUE(login.ok) << login.text;
  const auto file = paths::app_dirs().value().config / secrets::kSecretsFileName;
  // With another secret beside it the token's deletion rewrites the file
  // rather than removing it, and that write is refused.
  ASSERT_TRUE(secrets::store(file, secrets::kDuckdnsToken, "duck-0123456789"));
  // These two checks make sure a token is held both in memory and in the file. Without them the
  // comparisons after the failed sign-out could pass on two empty values.
  const auto token = app_->jellyfin_token();
  ASSERT_TRUE(token);
  ASSERT_EQ(secrets::load(file, secrets::kJellyfinToken), token);
  Answer out;
  {
    // Eight bytes are too few for the rewritten secrets file, so the write fails. The block lifts
    // the limit before the checks and the second sign-out, which have to write again.
    FileSizeLimit limit(8);
    out = call("jellyfin_logout");
  }
  ASSERT_FALSE(out.ok);
  EXPECT_NE(out.text.find("File too large"), std::string::npos) << out.text;
  // Memory, client, settings and file must all be unchanged. If the token were dropped from memory
  // first, the page would show signed out while the file could bring the session back at the next
  // start.
  EXPECT_EQ(app_->jellyfin_token(), token);
  EXPECT_TRUE(app_->jellyfin()->api());
  EXPECT_EQ(app_->settings().jellyfin.admin_user, std::optional<std::string>("admin"));
  EXPECT_EQ(secrets::load(file, secrets::kJellyfinToken), token);
  EXPECT_EQ(call("get_state").json()["jellyfinSignedIn"], true);

  // Once the file can be written again, signing out works.
  auto again = call("jellyfin_logout");
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_FALSE(app_->jellyfin_token());
  EXPECT_FALSE(secrets::load(file, secrets::kJellyfinToken));
  // The deletion takes out one entry, and the secret beside it survives both the failed rewrite
  // and the good one.
  EXPECT_EQ(secrets::load(file, secrets::kDuckdnsToken), std::optional<std::string>("duck-0123456789"));
}

TEST_F(JellyfinCommands, LibraryCommandsSendTheirQueriesAndTrimWhereTheyShould) {
  // Gives a library with nothing but a name, to see how missing fields reach the page: null for
  // the type and the id, an empty list for the folders.
  start({{"libraries", json::array({{{"Name", "Bare"}}})}});
  struct Add {
    const char* type;
    const char* sent;  // "<none>": no collectionType pair
  };
  // The word mixed and an empty type both mean that no type is sent. The type is not trimmed, so "
  // mixed" with its leading blank is not recognised as the special word and goes out as it stands.
  for (const Add& add : {Add{"mixed", "<none>"}, Add{"", "<none>"}, Add{" mixed", " mixed"}, Add{"tvshows", "tvshows"}}) {
    auto a = call("jellyfin_add_library", {{"name", "  Shows "}, {"collectionType", add.type}, {"path", " /media/tv  "}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    const auto last = sent("POST", "/Library/VirtualFolders").back();
    const std::string target = last["path"];
    EXPECT_EQ(query_value(target, "collectionType"), add.sent) << add.type;
    EXPECT_EQ(query_value(target, "name"), "Shows");
    EXPECT_EQ(query_value(target, "paths"), "/media/tv");
    EXPECT_EQ(query_value(target, "refreshLibrary"), "true");
    EXPECT_EQ(last["body"], R"({"LibraryOptions":{}})");
  }
  auto path = call("jellyfin_add_path", {{"library", " Shows"}, {"path", "  /media/more "}});
  EXPECT_FALSE(path.ok) << "the library name goes as given";
  path = call("jellyfin_add_path", {{"library", "Shows"}, {"path", "  /media/more "}});
  ASSERT_TRUE(path.ok) << path.text;
  EXPECT_EQ(sent("POST", "/Library/VirtualFolders/Paths").back()["body"],
            R"({"Name":"Shows","PathInfo":{"Path":"/media/more"}})");
  // Removal sends the path as given, unlike adding. The folder was stored as /media/tv, so the
  // trailing blank makes it an unknown one and the server's 404 comes back.
  auto rm = call("jellyfin_remove_path", {{"library", "Shows"}, {"path", "/media/tv "}});
  EXPECT_FALSE(rm.ok);
  EXPECT_EQ(rm.text, "remove folder: 404 Not Found");
  EXPECT_EQ(query_value(sent("DELETE", "/Library/VirtualFolders/Paths").back()["path"], "path"), "/media/tv ");

  auto libs = call("jellyfin_libraries");
  ASSERT_TRUE(libs.ok) << libs.text;
  const auto list = libs.json();
  ASSERT_GE(list.size(), 2u);
  EXPECT_TRUE(libs.text.starts_with(R"([{"name":"Bare","collectionType":null,"locations":[],"itemId":null},)"))
      << libs.text;
  EXPECT_EQ(list[1]["name"], "Shows");
  auto gone = call("jellyfin_remove_library", {{"name", "Bare"}});
  EXPECT_TRUE(gone.ok) << gone.text;
  EXPECT_EQ(query_value(sent("DELETE", "/Library/VirtualFolders").back()["path"], "name"), "Bare");
}

TEST_F(JellyfinCommands, RescanRemovesVerifiablyEmptyLibrariesAndAlwaysRefreshes) {
  const fs::path media = sandbox_.path("media");
  fs::create_directories(media / "empty/sub");
  // A thumbnail cache file, here in capitals, and an empty subfolder must not keep a library
  // alive: the folder still counts as empty.
  std::ofstream(media / "empty/THUMBS.DB") << "x";
  fs::create_directories(media / "also-empty");
  fs::create_directories(media / "full");
  std::ofstream(media / "full/movie.mkv") << "x";
  // Five libraries, of which two may go. TV and Old have folders that exist and hold no media.
  // Gone disk stays because a missing folder may be an unplugged drive, Movies has a film, and the
  // last has no folder that could be checked.
  start({{"libraries",
          json::array({{{"Name", "  TV  "}, {"Locations", json::array({(media / "empty").string()})}},
                       {{"Name", "Gone disk"}, {"Locations", json::array({(media / "missing").string()})}},
                       {{"Name", "Movies"}, {"Locations", json::array({(media / "full").string()})}},
                       {{"Name", "Old"}, {"Locations", json::array({(media / "also-empty").string()})}},
                       {{"Name", "   "}, {"Locations", json::array()}}})}});
  const auto mark = log_mark();
  auto a = call("jellyfin_rescan");
  ASSERT_TRUE(a.ok) << a.text;
  const auto removals = sent("DELETE", "/Library/VirtualFolders");
  ASSERT_EQ(removals.size(), 2u);
  // The server finds a library by its exact name, so the blanks must be sent along, while the log
  // line shows the name trimmed.
  EXPECT_EQ(query_value(removals[0]["path"], "name"), "  TV  ") << "sent as listed";
  EXPECT_EQ(query_value(removals[1]["path"], "name"), "Old");
  const auto removed = logged(mark, "removed empty Jellyfin library");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_NE(removed[0].find("library=TV"), std::string::npos) << removed[0];
  EXPECT_EQ(sent("POST", "/Library/Refresh").size(), 1u);
  auto libs = call("jellyfin_libraries").json();
  std::vector<std::string> names;
  for (const auto& l : libs) names.push_back(l["name"]);
  // The survivors keep their order, and the refresh ran once for the whole clean-up, not once for
  // each removal.
  EXPECT_EQ(names, (std::vector<std::string>{"Gone disk", "Movies", "   "}));
}

TEST_F(JellyfinCommands, ASecondFailedRemovalEndsTheCleanUpButNotTheRefresh) {
  const fs::path media = sandbox_.path("media");
  for (const char* n : {"a", "b", "c"}) fs::create_directories(media / n);
  json libs = json::array();
  for (const char* n : {"a", "b", "c"}) libs.push_back({{"Name", n}, {"Locations", json::array({(media / n).string()})}});
  // The first removal is accepted and the second refused. All three libraries are empty, so a
  // clean-up that went on after the error would send a third request.
  start({{"libraries", libs},
         {"script", {{"DELETE /Library/VirtualFolders", json::array({{{"status", 204}}, {{"status", 500}, {"body", "boom"}}})}}}});
  const auto mark = log_mark();
  auto a = call("jellyfin_rescan");
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(sent("DELETE", "/Library/VirtualFolders").size(), 2u);
  const auto warned = logged(mark, "removing empty Jellyfin libraries");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("remove library: 500 Internal Server Error: boom"), std::string::npos) << warned[0];
  // Even the accepted removal leaves no such line, because the clean-up ended in an error; the
  // single warning stands for the whole of it.
  EXPECT_EQ(logged(mark, "removed empty Jellyfin library").size(), 0u);
  EXPECT_EQ(sent("POST", "/Library/Refresh").size(), 1u);

  fake.reset();
  start({{"script", {{"POST /Library/Refresh", json::array({{{"status", 503}}})}}}});
  // A clean-up error only warns, but a failed refresh is the command's own failure and is returned
  // to the caller.
  auto failed = call("jellyfin_rescan");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "rescan: 503 Service Unavailable");
}

TEST_F(JellyfinCommands, BrowseChecksIdsClampsTheLimitAndMapsThePage) {
  json items = json::array();
  // Gives ids such as b0b0b0b0b0b0b0b0, sixteen hex digits, which pass the id check. The item
  // added after the loop does not.
  for (int i = 0; i < 3; ++i)
    items.push_back({{"Id", fmt::format("b{}b{}b{}b{}b{}b{}b{}b{}", i, i, i, i, i, i, i, i)},
                     {"Name", fmt::format("Show {}", i)},
                     {"Type", "Series"},
                     {"ImageTags", {{"Primary", "p" + std::to_string(i)}}}});
  items.push_back({{"Id", "not-an-id!"}, {"Name", "Hidden"}});
  start({{"items", {{kLibraryId, items}}}});
  struct Id {
    std::string id;
    bool ok;
  };
  // An id is made of hex digits, at most 64 of them, and seven are too few. The letter g is
  // refused, and so is a slash, which would change the request's path.
  for (const Id& c : {Id{std::string(7, 'a'), false}, Id{std::string(64, 'a'), true}, Id{std::string(65, 'a'), false},
                      Id{"aaaaaaag", false}, Id{"aaaa/aaaa", false}}) {
    const auto before = fake->requests().size();
    auto a = call("jellyfin_browse", {{"parentId", c.id}, {"start", 0}, {"limit", 10}});
    EXPECT_EQ(a.ok, c.ok) << c.id << " " << a.text;
    if (!c.ok) {
      EXPECT_EQ(a.text, "That isn't a Jellyfin item");
      // The id ends up in a URL, so a refused one must not cause any request at all.
      EXPECT_EQ(fake->requests().size(), before);
    }
  }
  // The limit is held between 1 and 100: 0 becomes 1, 500 becomes 100 and 48 goes through
  // unchanged.
  for (const auto& [limit, asked] : {std::pair{0, "1"}, std::pair{500, "100"}, std::pair{48, "48"}}) {
    auto a = call("jellyfin_browse", {{"parentId", kLibraryId}, {"start", 1}, {"limit", limit}});
    ASSERT_TRUE(a.ok) << a.text;
    const std::string target = fake->requests("/Users/").back()["path"];
    EXPECT_EQ(query_value(target, "Limit"), asked);
    EXPECT_EQ(query_value(target, "StartIndex"), "1");
    EXPECT_EQ(query_value(target, "ParentId"), kLibraryId);
    EXPECT_EQ(query_value(target, "Fields"), "MediaSources,Path");
    EXPECT_TRUE(target.starts_with(std::string("/Users/") + kAdminId + "/Items?")) << target;
    const auto page = a.json();
    // The total is the server's count of four and includes the item with the bad id, so it can be
    // larger than the number of items the page ever gets.
    EXPECT_EQ(page["total"], 4);
    EXPECT_EQ(page["start"], 1);
  }
  const auto answer = call("jellyfin_browse", {{"parentId", kLibraryId}, {"start", 0}, {"limit", 100}});
  const auto all = answer.json();
  ASSERT_EQ(all["items"].size(), 3u) << "the item without a valid id is left out";
  // The raw text is compared here and below because parsing would hide the order of the fields and
  // whether an empty one is null or missing.
  EXPECT_TRUE(answer.text.ends_with(R"(],"total":4,"start":0})")) << answer.text;
  EXPECT_TRUE(answer.text.starts_with(
            R"({"items":[{"id":"b0b0b0b0b0b0b0b0","name":"Show 0","kind":"Series","year":null,"indexNumber":null,)"
            R"("parentIndex":null,"seriesName":null,"childCount":null,"poster":{"kind":"Primary","tag":"p0"},)"
            R"("logo":null,"files":[],"canDrill":true},)"))
      << answer.text;

  // Without an administrator id the plain item list is asked for.
  (void)app_->modify_settings([](config::Settings& s) { s.jellyfin.admin_user_id.reset(); });
  ASSERT_TRUE(call("jellyfin_browse", {{"parentId", kLibraryId}, {"start", 0}, {"limit", 1}}).ok);
  EXPECT_TRUE(fake->requests().back()["path"].get<std::string>().starts_with("/Items?"));
  (void)app_->modify_settings([](config::Settings& s) { s.jellyfin.admin_user_id = "not-hex!"; });
  // The administrator's id is part of the path as well and goes through the same check, so a
  // damaged setting gives an error and not a malformed request.
  auto bad_admin = call("jellyfin_browse", {{"parentId", kLibraryId}, {"start", 0}, {"limit", 1}});
  EXPECT_EQ(bad_admin.text, "That isn't a Jellyfin item");
}

TEST_F(JellyfinCommands, ArtworkGivesTheBytesAsNumbersWithTheContentType) {
  // The sizes set how many bytes come back: three for Primary, two for Logo and none for Thumb,
  // which must count as an error although the answer itself succeeds. Logo has no content type set
  // and is expected as image/jpeg; the part after the semicolon is cut from Primary's.
  start({{"images",
          {{"c0c0c0c0/Primary", {{"content_type", "image/png; charset=binary"}, {"size", 3}}},
           {"c0c0c0c0/Logo", {{"size", 2}}},
           {"c0c0c0c0/Thumb", {{"content_type", "image/webp"}, {"size", 0}}}}}});
  struct Case {
    const char* id;
    const char* kind;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"c0c0c0c0", "Primary", true, R"({"contentType":"image/png","data":[105,105,105]})"},
      {"c0c0c0c0", "Logo", true, R"({"contentType":"image/jpeg","data":[105,105]})"},
      {"c0c0c0c0", "Thumb", false, "artwork: empty image"},
      {"d0d0d0d0", "Primary", false, "artwork: 404 Not Found"},
      {"c0c0c0c0", "primary", false, "Unknown image type"},
      {"c0c0", "Primary", false, "That isn't a Jellyfin item"},
  };
  // The image kind is matched with its exact letter case, so primary is unknown. That row and the
  // short id are turned down by the command itself, the missing item by the server.
  for (const auto& c : cases) {
    auto a = call("jellyfin_artwork", {{"itemId", c.id}, {"kind", c.kind}});
    EXPECT_EQ(a.ok, c.ok) << c.id << "/" << c.kind;
    EXPECT_EQ(a.text, c.text);
  }
  const auto asked = fake->requests("/Items/c0c0c0c0/Images/Primary");
  // One request only: the row with the kind in small letters named the same item but was refused
  // before anything was sent.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["path"], "/Items/c0c0c0c0/Images/Primary?maxWidth=480&quality=80");
}

TEST_F(JellyfinCommands, DeleteNeedsConfirmationFirstAndACleanUpFailureOnlyWarns) {
  // The listing of libraries is scripted to fail. The clean-up after a delete starts with it, so
  // the deletion can succeed while the clean-up does not.
  start({{"items", {{kLibraryId, json::array({{{"Id", "e0e0e0e0"}, {"Name", "Film"}, {"Type", "Movie"}}})}}},
         {"script", {{"GET /Library/VirtualFolders", json::array({{{"status", 500}}})}}}});
  // Both the id and the confirmation are wrong here, and the answer is about the confirmation, so
  // that is checked first.
  auto unconfirmed = call("jellyfin_delete_item", {{"itemId", "bad"}, {"confirmed", false}});
  EXPECT_EQ(unconfirmed.text, "Confirm the deletion before anything is removed");
  auto bad = call("jellyfin_delete_item", {{"itemId", "bad"}, {"confirmed", true}});
  EXPECT_EQ(bad.text, "That isn't a Jellyfin item");
  EXPECT_TRUE(sent("DELETE", "/Items").empty());

  const auto mark = log_mark();
  auto a = call("jellyfin_delete_item", {{"itemId", "e0e0e0e0"}, {"confirmed", true}});
  // The item is already gone when the clean-up fails, so the command reports success and leaves
  // the rest to a warning.
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(sent("DELETE", "/Items/e0e0e0e0").size(), 1u);
  EXPECT_EQ(logged(mark, "deleted a Jellyfin item").size(), 1u);
  const auto warned = logged(mark, "removing empty Jellyfin libraries after a delete");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("libraries: 500 Internal Server Error"), std::string::npos) << warned[0];
  // The failed clean-up removed nothing, and a delete does not ask for a library refresh in that
  // case.
  EXPECT_TRUE(sent("POST", "/Library/Refresh").empty());

  auto missing = call("jellyfin_delete_item", {{"itemId", "e0e0e0e0"}, {"confirmed", true}});
  EXPECT_EQ(missing.text, "delete: 404 Not Found");
}

}  // namespace
}  // namespace hostdesk::test
