/*
 * Finds a user in Jellyfin's SQLite database and makes sure the program has an API key row there.
 * ensure_api_key() opens the file with retries, picks an administrator or else any user, then
 * returns a stored key or deletes the program's rows and inserts a new one. Failed lookups count
 * as "not found", while failures to open the database, set its timeout or insert the key are
 * returned as errors. The user is looked up before anything is written, so a database without
 * users is left unchanged.
 */
#include "jellyfin/db.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "logging/log.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "platform/sqlite.h"

namespace hostdesk::jellyfin::db {

namespace fs = std::filesystem;
namespace sql = platform::sqlite;

namespace {

constexpr std::string_view kAdminQuery =
    "SELECT u.Id, u.Username FROM Users u JOIN Permissions p ON u.Id = p.UserId "
    "WHERE p.Kind = 0 AND p.Value = 1 LIMIT 1";
constexpr std::string_view kAnyUserQuery = "SELECT Id, Username FROM Users LIMIT 1";
constexpr std::string_view kCreateKeys =
    "CREATE TABLE IF NOT EXISTS ApiKeys (Id INTEGER PRIMARY KEY AUTOINCREMENT, DateCreated TEXT, "
    "DateLastActivity TEXT, Name TEXT, AccessToken TEXT)";
// The names here and in the two statements below repeat kKeyName and kFormerKeyName as literals; a
// change to either constant must be made here as well.
constexpr std::string_view kReuseQuery =
    "SELECT AccessToken FROM ApiKeys WHERE (Name = 'CorvanithHostdesk' OR Name = 'VeskoHostdesk') "
    "AND AccessToken != '' LIMIT 1";
constexpr std::string_view kRemoveKeys =
    "DELETE FROM ApiKeys WHERE Name = 'CorvanithHostdesk' OR Name = 'VeskoHostdesk'";
constexpr std::string_view kInsertKey =
    "INSERT INTO ApiKeys (DateCreated, DateLastActivity, Name, AccessToken) "
    "VALUES (datetime('now'), datetime('now'), 'CorvanithHostdesk', ?1)";

struct User {
  std::string id, name;
};

// The first row's two text columns; none when there is no row or the
// statement fails in any way.
std::optional<User> first_user(sql::Database& db, std::string_view query) {
  auto st = db.prepare(query);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto id = st->column_text(0);
  auto name = st->column_text(1);
  if (!id || !name) return std::nullopt;
  return User{std::move(*id), std::move(*name)};
}

std::optional<std::string> existing_key(sql::Database& db) {
  auto st = db.prepare(kReuseQuery);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_text(0);
}

// One step is enough only for statements that return no rows, such as the CREATE and DELETE passed
// here.
Result<void> run(sql::Database& db, std::string_view statement) {
  auto st = db.prepare(statement);
  if (!st) return fail(st.error());
  auto done = st->step();
  if (!done) return fail(done.error());
  return {};
}

// Drops the dashes and lowers A to Z, so "3F-A0" becomes "3fa0".
std::string api_user_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

fs::path database_path(const fs::path& jellyfin_folder) { return jellyfin_folder / "data" / "data" / "jellyfin.db"; }

KeyOutcome ensure_api_key(const fs::path& jellyfin_folder, bool force) {
  const fs::path path = database_path(jellyfin_folder);
  // An error while looking at the path gives none, the same as a missing file.
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return std::optional<DbAdminSession>();

  std::optional<sql::Database> db;
  std::string last_error;
  // With 16 attempts there are 15 pauses of 150 ms, so a file that won't open costs at least 2.25
  // s before the last error is returned.
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    auto opened = sql::Database::open(path.string(), sql::OpenMode::read_write);
    if (opened) {
      db = std::move(*opened);
      break;
    }
    last_error = opened.error();
    if (attempt < kOpenAttempts) std::this_thread::sleep_for(kOpenPause);
  }
  if (!db) return fail(fmt::format("open jellyfin.db: {}", last_error));
  // Set before the first query, so that a lock held by another connection is waited for, up to 10
  // s, instead of failing the statement at once.
  if (auto set = db->set_busy_timeout(kBusyTimeout); !set)
    return fail(fmt::format("set busy timeout on jellyfin.db: {}", set.error()));

  auto user = first_user(*db, kAdminQuery);
  if (!user) user = first_user(*db, kAnyUserQuery);
  // first_user() hides query errors, so a Users table that can't be read also ends here as none.
  if (!user) return std::optional<DbAdminSession>();
  DbAdminSession session{api_user_id(user->id), std::move(user->name), {}};

  (void)run(*db, kCreateKeys);
  if (!force) {
    if (auto key = existing_key(*db)) {
      log::debug(kLogTarget, "found existing API key in Jellyfin database");
      session.token = std::move(*key);
      return session;
    }
  }
  (void)run(*db, kRemoveKeys);
  // 16 random bytes give the 32 hex digits of the token.
  session.token = platform::hex_encode(platform::crypto::random_bytes(16));
  // The results of the CREATE and DELETE above are ignored; if the table is missing after all, it
  // shows here as an insert error.
  auto insert = db->prepare(kInsertKey);
  if (!insert) return fail(fmt::format("insert ApiKey: {}", insert.error()));
  if (auto bound = insert->bind_text(1, session.token); !bound)
    return fail(fmt::format("insert ApiKey: {}", bound.error()));
  if (auto done = insert->step(); !done) return fail(fmt::format("insert ApiKey: {}", done.error()));
  log::info(kLogTarget, "provisioned CorvanithHostdesk administrator key in Jellyfin database");
  return session;
}

}  // namespace hostdesk::jellyfin::db
