/*
 * Builds a small SQLite database with Jellyfin's user, permission and API key tables, fills and
 * reads it, and can hold it locked. The JellyfinDb constructor creates the file; later calls open
 * a connection of their own and drop it on return, so they see what the program under test has
 * written meanwhile. DbLock instead keeps its connection, and with it an exclusive transaction,
 * until it is released.
 */
#include "support/jellyfin_db.h"

#include <stdexcept>

namespace hostdesk::test {

namespace fs = std::filesystem;
namespace sql = platform::sqlite;

namespace {

void must(Result<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
}

// Binds from index 1, so the first parameter fills ?1, and steps once, which is enough for an
// INSERT.
void run(sql::Database& db, const std::string& statement, std::initializer_list<std::string> params = {}) {
  auto st = db.prepare(statement);
  if (!st) throw std::runtime_error(statement + ": " + st.error());
  int i = 1;
  for (const auto& p : params) must(st->bind_text(i++, p), "bind");
  if (auto done = st->step(); !done) throw std::runtime_error(statement + ": " + done.error());
}

}  // namespace

// The tables are created without IF NOT EXISTS, so a folder that already holds this database makes
// the constructor throw.
JellyfinDb::JellyfinDb(const fs::path& jellyfin_folder, bool with_keys_table)
    : path_(jellyfin_folder / "data" / "data" / "jellyfin.db") {
  fs::create_directories(path_.parent_path());
  auto db = sql::Database::open(path_.string(), sql::OpenMode::read_write_create);
  if (!db) throw std::runtime_error("create jellyfin.db: " + db.error());
  must(db->exec("CREATE TABLE Users (Id TEXT PRIMARY KEY, Username TEXT NOT NULL);"
                "CREATE TABLE Permissions (Id INTEGER PRIMARY KEY, UserId TEXT, Kind INTEGER, Value INTEGER);"),
       "create tables");
  if (with_keys_table)
    must(db->exec("CREATE TABLE ApiKeys (Id INTEGER PRIMARY KEY AUTOINCREMENT, DateCreated TEXT, "
                  "DateLastActivity TEXT, Name TEXT, AccessToken TEXT)"),
         "create ApiKeys");
}

// The busy timeout lets a write wait up to 30 s for a lock, such as a timed DbLock, instead of
// failing at once.
sql::Database JellyfinDb::open() const {
  auto db = sql::Database::open(path_.string(), sql::OpenMode::read_write);
  if (!db) throw std::runtime_error("open jellyfin.db: " + db.error());
  must(db->set_busy_timeout(std::chrono::seconds(30)), "busy timeout");
  return std::move(*db);
}

// A non-admin gets a kind 0 row with value 0, and everyone gets a kind 5 row with value 1, so a
// reader that ignores Kind would take all users for administrators. A repeated id throws at the
// first insert.
void JellyfinDb::add_user(const std::string& id, const std::string& name, bool admin) {
  auto db = open();
  run(db, "INSERT INTO Users (Id, Username) VALUES (?1, ?2)", {id, name});
  // Kind 0 is the administrator permission; other kinds do not make one.
  run(db, "INSERT INTO Permissions (UserId, Kind, Value) VALUES (?1, 0, ?2)", {id, admin ? "1" : "0"});
  run(db, "INSERT INTO Permissions (UserId, Kind, Value) VALUES (?1, 5, 1)", {id});
}

void JellyfinDb::add_key(const std::string& name, const std::string& token) {
  auto db = open();
  run(db,
      "INSERT INTO ApiKeys (DateCreated, DateLastActivity, Name, AccessToken) "
      "VALUES ('2020-01-01 00:00:00', '2020-01-01 00:00:00', ?1, ?2)",
      {name, token});
}

std::vector<KeyRow> JellyfinDb::keys() const { return read_key_rows(path_); }

// Rows come in order of Id, and NULL columns read as empty strings.
std::vector<KeyRow> read_key_rows(const fs::path& db_file) {
  auto db = sql::Database::open(db_file.string(), sql::OpenMode::read_write);
  if (!db) throw std::runtime_error("open jellyfin.db: " + db.error());
  auto st = db->prepare("SELECT Name, AccessToken, DateCreated, DateLastActivity FROM ApiKeys ORDER BY Id");
  if (!st) throw std::runtime_error("keys: " + st.error());
  std::vector<KeyRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) throw std::runtime_error("keys: " + row.error());
    if (!*row) break;
    out.push_back({st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                   st->column_text(2).value_or(""), st->column_text(3).value_or("")});
  }
  return out;
}

bool JellyfinDb::has_keys_table() const {
  auto db = open();
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'ApiKeys'");
  // A failed query counts as no table here, not as an exception.
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

DbLock::DbLock(const fs::path& db_file) {
  auto db = sql::Database::open(db_file.string(), sql::OpenMode::read_write);
  if (!db) throw std::runtime_error("lock jellyfin.db: " + db.error());
  must(db->exec("BEGIN EXCLUSIVE"), "BEGIN EXCLUSIVE");
  // Stored only once the exclusive transaction has begun, so a set db_ means the lock is held.
  db_ = std::make_unique<sql::Database>(std::move(*db));
}

// The delegated constructor takes the lock first, so `hold` counts from the moment it is held.
DbLock::DbLock(const fs::path& db_file, std::chrono::milliseconds hold) : DbLock(db_file) {
  timer_ = std::thread([this, hold] {
    std::this_thread::sleep_for(hold);
    release();
  });
}

DbLock::~DbLock() {
  // Joining first waits out the rest of the hold and keeps the thread from using db_ during the
  // release below or after destruction.
  if (timer_.joinable()) timer_.join();
  release();
}

// A second call finds db_ empty and does nothing.
void DbLock::release() {
  if (db_) {
    (void)db_->exec("ROLLBACK");
    db_.reset();
  }
}

}  // namespace hostdesk::test
