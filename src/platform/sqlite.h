#pragma once
// A small RAII layer over the SQLite 3 C API: one connection, prepared
// statements with bound parameters (never text pasted into SQL), rows read
// column by column. Every failure is SQLite's own description of it.
//
//   auto db = Database::open(path, OpenMode::read_write);
//   auto st = db->prepare("SELECT Name FROM T WHERE Id = ?1");
//   st->bind_text(1, id);
//   while (auto row = st->step()) { if (!*row) break; ... st->column_text(0) ... }

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hostdesk::platform::sqlite {

enum class OpenMode : std::uint8_t {
  read_write,         // an existing file only
  read_write_create,  // created when missing
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Result<void> bind_text(int index, std::string_view value);
  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Column `i` of the current row when it holds text; none for any other type.
  std::optional<std::string> column_text(int i) const;
  std::optional<std::int64_t> column_int(int i) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

class Database {
 public:
  static Result<Database> open(const std::string& path, OpenMode mode);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of `sql` (no parameters, no rows kept).
  Result<void> exec(const std::string& sql);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace hostdesk::platform::sqlite
