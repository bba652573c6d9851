// The Plex library commands against the server stand-in: every refusal and
// text, the checks made before Plex is asked, the query pairs in order with
// repeated folders, percent-encoded keys, and what the listing makes of
// unusual replies.
#include "plex/library.h"

#include <gtest/gtest.h>

#include "commands/plex_commands.h"
#include "plex/account.h"
#include "plex/plex_fixture.h"

namespace hostdesk::plex {
namespace {

using nlohmann::json;
using Pairs = platform::http::Pairs;
using Library = test::PlexServerStandIn::Library;

class PlexLibraryTest : public test::PlexFixture {
 protected:
  void SetUp() override {
    make_linked_app();
    plex_.require_token("tok-approved");
    plex_.set_libraries({{"1", "Films", "movie", "tv.plex.agents.movie", "Plex Movie", "en-US", {"/m/a", "/m/b"}},
                         {"a/b", "Odd key", "show", "", "Plex TV Series", "en-US", {"/s"}}});
  }
  Result<void> add_library(std::string name, std::string kind, std::string path) {
    return run(commands::plex_add_library(app_, std::move(name), std::move(kind), std::move(path)));
  }
  Result<void> add_path(std::string key, std::string path) {
    return run(commands::plex_add_path(app_, std::move(key), std::move(path)));
  }
  Result<void> remove_path(std::string key, std::string path) {
    return run(commands::plex_remove_path(app_, std::move(key), std::move(path)));
  }
  std::vector<test::LoggedRequest> puts() const {
    std::vector<test::LoggedRequest> out;
    for (auto& r : plex_.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
};

TEST_F(PlexLibraryTest, AddLibraryChecksItsArgumentsBeforeAskingPlex) {
  ASSERT_TRUE(app_->modify_settings([](config::Settings& s) { s.plex.enabled = false; }));
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"Films", "Movies", "/m", "Unknown kind of library: Movies"},
      {"Films", " movies", "/m", "Unknown kind of library:  movies"},
      {"Films", "", "/m", "Unknown kind of library: "},
      {"   ", "movies", "/m", "A library needs a name and a folder"},
      {"Films", "movies", " \t", "A library needs a name and a folder"},
      {"Films", "movies", "/m", "Plex is switched off here"},
  };
  for (const auto& [name, kind, path, text] : cases) {
    auto r = add_library(name, kind, path);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_TRUE(plex_.requests().empty());
}

TEST_F(PlexLibraryTest, AddLibrarySendsTheKindsRowInOrder) {
  const std::vector<std::pair<std::string, Pairs>> rows = {
      {"movies", {{"type", "movie"}, {"agent", "tv.plex.agents.movie"}, {"scanner", "Plex Movie"}, {"language", "en-US"}}},
      {"shows", {{"type", "show"}, {"agent", "tv.plex.agents.series"}, {"scanner", "Plex TV Series"}, {"language", "en-US"}}},
      {"music", {{"type", "artist"}, {"agent", "tv.plex.agents.music"}, {"scanner", "Plex Music"}, {"language", "en-US"}}},
      {"photos", {{"type", "photo"}, {"agent", "com.plexapp.agents.none"}, {"scanner", "Plex Photo Scanner"}, {"language", "xn"}}},
      {"other", {{"type", "movie"}, {"agent", "tv.plex.agents.none"}, {"scanner", "Plex Video Files"}, {"language", "xn"}}},
  };
  for (const auto& [kind, pairs] : rows) {
    plex_.script().clear_log();
    ASSERT_TRUE(add_library("  My " + kind + " ", kind, " /media/my films "));
    const auto req = plex_.requests().at(0);
    EXPECT_EQ(req.method + " " + req.path, "POST /library/sections");
    Pairs want = {{"name", "My " + kind}};
    want.insert(want.end(), pairs.begin(), pairs.end());
    want.emplace_back("location", "/media/my films");
    EXPECT_EQ(req.pairs(), want) << kind;
    EXPECT_NE(req.query.find("location=%2Fmedia%2Fmy+films"), std::string::npos) << req.query;
  }
  EXPECT_EQ(plex_.libraries().size(), 7u);
}

TEST_F(PlexLibraryTest, FolderChangesSendTheWholeListWithTheLibrarysAgent) {
  ASSERT_TRUE(add_path("1", "  /m/c "));
  ASSERT_TRUE(add_path("1", "/m/a "));  // already there after trimming: no request
  ASSERT_TRUE(add_path("a/b", "/t"));
  auto p = puts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].path, "/library/sections/1");
  EXPECT_EQ(p[0].pairs(), (Pairs{{"agent", "tv.plex.agents.movie"},
                                 {"scanner", "Plex Movie"},
                                 {"language", "en-US"},
                                 {"location", "/m/a"},
                                 {"location", "/m/b"},
                                 {"location", "/m/c"}}));
  // An empty agent is left out; the key goes percent-encoded.
  EXPECT_EQ(p[1].path, "/library/sections/a%2Fb");
  EXPECT_EQ(p[1].pairs(), (Pairs{{"scanner", "Plex TV Series"}, {"language", "en-US"}, {"location", "/s"}, {"location", "/t"}}));
  EXPECT_EQ(plex_.libraries().at(0).locations, (std::vector<std::string>{"/m/a", "/m/b", "/m/c"}));

  ASSERT_TRUE(remove_path("1", "/m/b"));
  ASSERT_TRUE(remove_path("1", " /m/a"));  // not trimmed: nothing removed, the list goes unchanged
  auto r = remove_path("a/b", "/s");
  ASSERT_TRUE(r);  // "/t" is left
  r = remove_path("a/b", "/t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A library needs at least one folder");
  p = puts();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[2].pairs().size(), 5u);
  EXPECT_EQ(p[3].pairs().back(), (std::pair<std::string, std::string>{"location", "/m/c"}));
  EXPECT_EQ(p[3].pairs().size(), 5u);
  EXPECT_EQ(plex_.libraries().at(0).locations, (std::vector<std::string>{"/m/a", "/m/c"}));

  for (const auto& gone : {add_path("9", "/x"), remove_path("9", "/x")}) {
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "That library no longer exists");
  }
}

TEST_F(PlexLibraryTest, RemoveLibraryEncodesTheKeyAndDropsItFromTheSharedChoice) {
  ASSERT_TRUE(app_->modify_settings([](config::Settings& s) {
    s.plex.shared_sections = std::vector<std::string>{"x", "a/b", "y"};
  }));
  ASSERT_TRUE(run(commands::plex_remove_library(app_, "a/b")));
  EXPECT_EQ(plex_.requests().back().method + " " + plex_.requests().back().path, "DELETE /library/sections/a%2Fb");
  EXPECT_EQ(app_->settings().plex.shared_sections, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(plex_.libraries().size(), 1u);
  // A failed removal leaves the settings alone.
  auto r = run(commands::plex_remove_library(app_, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "remove library: 404 Not Found");
  EXPECT_EQ(app_->settings().plex.shared_sections, (std::vector<std::string>{"x", "y"}));
}

TEST_F(PlexLibraryTest, ListingAndRescan) {
  auto libs = run(commands::plex_libraries(app_));
  ASSERT_TRUE(libs) << libs.error();
  EXPECT_EQ(libs->dump(), json::parse(R"([{"key":"1","name":"Films","kind":"movie","locations":["/m/a","/m/b"]},
                                         {"key":"a/b","name":"Odd key","kind":"show","locations":["/s"]}])")
                              .dump());
  ASSERT_TRUE(run(commands::plex_rescan(app_)));
  EXPECT_EQ(plex_.requests().back().path, "/library/sections/all/refresh");
  plex_.set_libraries({});
  libs = run(commands::plex_libraries(app_));
  ASSERT_TRUE(libs);
  EXPECT_EQ(libs->dump(), "[]");

  const std::vector<std::pair<std::string, std::vector<PlexLibrary>>> replies = {
      {R"({})", {}},
      {R"({"MediaContainer":{}})", {}},
      {R"({"MediaContainer":{"Directory":{}}})", {}},
      {R"([])", {}},
      {R"({"MediaContainer":{"Directory":[{"title":"no key"},{"key":5,"title":"n","Location":[{"path":"/p"},{"id":1}]},
          {"key":"6","Location":"x"}]}})",
       {{"5", "n", "", {"/p", ""}, "", "", ""}, {"6", "", "", {}, "", "", ""}}},
      // Keys that would leave their path segment count as none.
      {R"({"MediaContainer":{"Directory":[{"key":"."},{"key":".."},{"key":"..."}]}})",
       {{"...", "", "", {}, "", "", ""}}},
  };
  for (const auto& [body, want] : replies) EXPECT_EQ(read_sections(json::parse(body)), want) << body;
  EXPECT_EQ(first_path_except({"/a", "/b", "/a"}, "/a"), (std::vector<std::string>{"/b"}));

  // The name and kind the server chose reach the page cut to the peer-text
  // length; the folders, agent, scanner and language go back to the server
  // as they came.
  const std::string long_text(3 << 20, 'n');
  const auto doc = json{{"MediaContainer",
                         {{"Directory",
                           {{{"key", "7"},
                             {"title", long_text},
                             {"type", long_text},
                             {"agent", long_text},
                             {"Location", {{{"path", long_text}}}}}}}}}};
  const auto read = read_sections(doc);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].title, std::string(200, 'n'));
  EXPECT_EQ(read[0].type, std::string(200, 'n'));
  EXPECT_EQ(read[0].agent.size(), long_text.size());
  EXPECT_EQ(read[0].locations, std::vector<std::string>{long_text});
}

// A library key that would leave its path segment is refused before any
// request: "." and ".." collapse with the segment before them.
TEST_F(PlexLibraryTest, DotKeysNeverReachThePath) {
  const auto before = plex_.requests().size();
  for (const std::string key : {"", ".", ".."}) {
    auto removed = run(commands::plex_remove_library(app_, key));
    ASSERT_FALSE(removed) << key;
    EXPECT_EQ(removed.error(), "remove library: \"" + key + "\" is not a valid identifier");
    PlexLibrary lib{key, "Films", "movie", {"/m"}, "", "", ""};
    auto updated = run(api::update_section_locations(*plex::local_admin_client(*app_), lib, {"/m"}));
    ASSERT_FALSE(updated) << key;
    EXPECT_EQ(updated.error().text, "update library folders: \"" + key + "\" is not a valid identifier");
    // Looked up by such a key, no library is found.
    EXPECT_EQ(run(commands::plex_add_path(app_, key, "/x")).error(), std::string(kLibraryGone));
  }
  for (std::size_t i = before; i < plex_.requests().size(); ++i)
    EXPECT_EQ(plex_.requests()[i].method + " " + plex_.requests()[i].path, "GET /library/sections");
}

TEST_F(PlexLibraryTest, RefusalsAndALocal401KeepTheLink) {
  plex_.require_token("someone-else");
  auto r = run(commands::plex_libraries(app_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "libraries: not signed in to Plex (401)");
  EXPECT_EQ(app_->plex_token(), "tok-approved");

  app_->set_plex_ownership(orchestrator::PlexOwnership{"machine-1", false});
  const std::string other = "This Plex server belongs to another 127.0.0.1 account";
  EXPECT_EQ(run(commands::plex_rescan(app_)).error(), other);
  EXPECT_EQ(run(commands::plex_remove_library(app_, "1")).error(), other);
  EXPECT_EQ(add_path("1", "/x").error(), other);
  EXPECT_EQ(remove_path("1", "/x").error(), other);
  EXPECT_EQ(add_library("n", "movies", "/x").error(), other);
  app_->set_plex_ownership(std::nullopt);
  app_->set_plex_token(std::nullopt);
  EXPECT_EQ(run(commands::plex_libraries(app_)).error(), "Link your Plex account first");
}

}  // namespace
}  // namespace hostdesk::plex
