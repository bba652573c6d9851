/*
 * Gives a SQLite connection and its prepared statements one owner each and turns result codes into
 * Result values carrying SQLite's message. A statement comes from an open connection, gets its
 * parameters bound and is then stepped, with columns read after each row. It borrows the
 * connection's handle, so it must be destroyed first: sqlite3_close refuses to close while a
 * statement is unfinalized.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace hostdesk::platform::sqlite {

namespace {

// The connection's message is more specific than the code's generic text, but later calls on the
// connection can replace it, so call this right after the failure.
std::string describe(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

}  // namespace

Statement::Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may vanish after the call. Indexes
  // count from 1.
  const int rc = sqlite3_bind_text(st_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(describe(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(describe(db_, rc));
}

std::optional<std::string> Statement::column_text(int i) const {
  // Checked first, because sqlite3_column_text would convert a number to text.
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  // The byte count, asked after the text, keeps embedded NULs.
  const int n = sqlite3_column_bytes(st_, i);
  return std::string(text == nullptr ? "" : text, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> Statement::column_int(int i) const {
  if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st_, i);
}

Result<Database> Database::open(const std::string& path, OpenMode mode) {
  int flags = SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::read_write_create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its message is copied before the close frees
    // it.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close(db_);
}

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return fail(describe(db_, rc));
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // With no tail pointer, text after the first statement is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return fail(describe(db_, rc));
  }
  return Statement(db_, st);
}

Result<void> Database::exec(const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string text = error != nullptr ? error : describe(db_, rc);
    sqlite3_free(error);
    return fail(std::move(text));
  }
  return {};
}

}  // namespace hostdesk::platform::sqlite
