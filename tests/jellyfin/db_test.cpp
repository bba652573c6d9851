// The program's administrator key in Jellyfin's database: one table of
// databases as Jellyfin leaves them (or does not), what a run returns and
// which key rows it leaves; the unreadable file, locks held by another
// connection, and a file that is no database.
#include "jellyfin/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <fstream>
#include <regex>

#include "support/as_nobody.h"
#include "support/jellyfin_db.h"
#include "support/sandbox.h"

namespace hostdesk::jellyfin::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::JellyfinDb;
using test::KeyRow;

constexpr const char* kAdminGuid = "4A6B1C2D-3E4F-5061-7283-94A5B6C7D8E9";
constexpr const char* kAdminId = "4a6b1c2d3e4f5061728394a5b6c7d8e9";
constexpr const char* kOldKey = "0123456789abcdef0123456789abcdef";

bool is_key(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

struct Case {
  const char* name;
  // Lays out the Jellyfin folder; null leaves it without a database.
  std::function<void(const fs::path& folder)> layout;
  bool force;
  // Expected: no session (nullopt) or the user id and name.
  std::optional<std::pair<std::string, std::string>> user;
  // Expected token: the old key, or a fresh one.
  bool reuses_old_key;
  // Names of the key rows left, in order.
  std::vector<std::string> rows_after;
};

TEST(JellyfinDbKey, RunsOverTheDatabasesJellyfinLeaves) {
  const std::vector<Case> cases = {
      {"no database file", nullptr, false, std::nullopt, false, {}},
      {"only user is no administrator",
       [](const fs::path& f) { JellyfinDb(f).add_user("aaaa-bbbb", "guest", false); },
       false,
       std::pair<std::string, std::string>{"aaaabbbb", "guest"},
       false,
       {"CorvanithHostdesk"}},
      {"administrator with an upper-case GUID",
       [](const fs::path& f) {
         JellyfinDb db(f);
         db.add_user("1111-2222", "viewer", false);
         db.add_user(kAdminGuid, "Admin Name", true);
       },
       false,
       std::pair<std::string, std::string>{kAdminId, "Admin Name"},
       false,
       {"CorvanithHostdesk"}},
      {"former product's key is reused unchanged",
       [](const fs::path& f) {
         JellyfinDb db(f);
         db.add_user(kAdminGuid, "admin", true);
         db.add_key("Other App", "ffffffffffffffffffffffffffffffff");
         db.add_key("VeskoHostdesk", kOldKey);
       },
       false,
       std::pair<std::string, std::string>{kAdminId, "admin"},
       true,
       {"Other App", "VeskoHostdesk"}},
      {"empty key of the program is replaced",
       [](const fs::path& f) {
         JellyfinDb db(f);
         db.add_user(kAdminGuid, "admin", true);
         db.add_key("CorvanithHostdesk", "");
       },
       false,
       std::pair<std::string, std::string>{kAdminId, "admin"},
       false,
       {"CorvanithHostdesk"}},
      {"forced run replaces both named rows, keeps others",
       [](const fs::path& f) {
         JellyfinDb db(f);
         db.add_user(kAdminGuid, "admin", true);
         db.add_key("CorvanithHostdesk", kOldKey);
         db.add_key("Other App", "ffffffffffffffffffffffffffffffff");
         db.add_key("VeskoHostdesk", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
       },
       true,
       std::pair<std::string, std::string>{kAdminId, "admin"},
       false,
       {"Other App", "CorvanithHostdesk"}},
      {"reuse of the program's key",
       [](const fs::path& f) {
         JellyfinDb db(f);
         db.add_user(kAdminGuid, "admin", true);
         db.add_key("CorvanithHostdesk", kOldKey);
       },
       false,
       std::pair<std::string, std::string>{kAdminId, "admin"},
       true,
       {"CorvanithHostdesk"}},
      {"no ApiKeys table: created, key inserted",
       [](const fs::path& f) { JellyfinDb(f, false).add_user(kAdminGuid, "admin", true); },
       false,
       std::pair<std::string, std::string>{kAdminId, "admin"},
       false,
       {"CorvanithHostdesk"}},
      {"no users at all", [](const fs::path& f) { JellyfinDb db(f); }, false, std::nullopt, false, {}},
      {"not an SQLite database",
       [](const fs::path& f) {
         fs::create_directories(database_path(f).parent_path());
         std::ofstream(database_path(f)) << std::string(4096, 'x');
       },
       false,
       std::nullopt,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox box(false);
    const auto folder = box.path("jellyfin");
    if (c.layout) c.layout(folder);
    auto out = ensure_api_key(folder, c.force);
    ASSERT_TRUE(out) << out.error();
    if (!c.user) {
      EXPECT_FALSE(*out);
      if (!c.layout) {
        EXPECT_FALSE(fs::exists(folder)) << "nothing is created";
      }
      continue;
    }
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->user_id, c.user->first);
    EXPECT_EQ((*out)->user_name, c.user->second);
    if (c.reuses_old_key) {
      EXPECT_EQ((*out)->token, kOldKey);
    } else {
      EXPECT_TRUE(is_key((*out)->token)) << (*out)->token;
      EXPECT_NE((*out)->token, kOldKey);
    }
    const auto rows = test::read_key_rows(database_path(folder));
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, c.rows_after);
    for (const auto& r : rows) {
      if (r.name != "CorvanithHostdesk" || c.reuses_old_key) continue;
      EXPECT_EQ(r.token, (*out)->token);
      EXPECT_EQ(r.created, r.last_activity);
      EXPECT_TRUE(std::regex_match(r.created, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << r.created;
    }
  }
}

TEST(JellyfinDbKey, TwoForcedRunsEachChangeTheKey) {
  test::Sandbox box(false);
  const auto folder = box.path("jellyfin");
  JellyfinDb(folder).add_user(kAdminGuid, "admin", true);
  auto first = ensure_api_key(folder, true);
  auto second = ensure_api_key(folder, true);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_NE((*first)->token, (*second)->token);
  auto reused = ensure_api_key(folder, false);
  ASSERT_TRUE(reused && *reused);
  EXPECT_EQ((*reused)->token, (*second)->token);
}

TEST(JellyfinDbKey, AnUnreadableFileIsTriedSixteenTimesThenFails) {
  test::Sandbox box(false);
  const auto folder = box.path("jellyfin");
  JellyfinDb(folder).add_user(kAdminGuid, "admin", true);
  test::give_to_nobody(box.root());
  const auto file = database_path(folder);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const auto seen = test::run_as_nobody([&] {
    const auto start = std::chrono::steady_clock::now();
    auto out = ensure_api_key(folder, false);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return std::to_string(ms) + "|" + (out ? std::string("no failure") : out.error());
  });
  ASSERT_TRUE(seen) << "could not drop privileges";
  const auto bar = seen->find('|');
  const long ms = std::stol(seen->substr(0, bar));
  const std::string text = seen->substr(bar + 1);
  EXPECT_TRUE(text.starts_with("open jellyfin.db: ")) << text;
  EXPECT_GT(text.size(), std::string("open jellyfin.db: ").size());
  // Fifteen pauses of 150 ms between the sixteen attempts.
  EXPECT_GE(ms, 15 * 150) << text;
}

TEST(JellyfinDbKey, ALockReleasedWithinTheWaitIsWaitedForOneHeldLongerIsNot) {
  struct LockCase {
    const char* name;
    std::optional<std::chrono::milliseconds> hold;  // none: held until the run ends
    bool session;
  };
  const LockCase cases[] = {{"released after 1 s", 1000ms, true}, {"held past the waits", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox box(false);
    const auto folder = box.path("jellyfin");
    JellyfinDb db(folder);
    db.add_user(kAdminGuid, "admin", true);
    db.add_key("CorvanithHostdesk", kOldKey);
    std::optional<test::DbLock> lock;
    if (c.hold) {
      lock.emplace(db.path(), *c.hold);
    } else {
      lock.emplace(db.path());
    }
    auto out = ensure_api_key(folder, false);
    lock.reset();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->has_value(), c.session);
    if (c.session) {
      EXPECT_EQ((*out)->token, kOldKey);
    }
    EXPECT_EQ(db.keys().size(), 1u) << "the database is as it was";
  }
}

}  // namespace
}  // namespace hostdesk::jellyfin::db
