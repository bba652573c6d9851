#pragma once
// Jellyfin's database as the tests lay it out: the Users, Permissions and
// (optionally) ApiKeys tables in <jellyfin folder>/data/data/jellyfin.db,
// rows added and read back, and a second connection that holds the database
// locked the way a busy Jellyfin does.
//
//   JellyfinDb db(box.path("jellyfin"));
//   db.add_user("4A6B...-...", "admin", /*admin=*/true);
//   db.add_key("CorvanithHostdesk", "0123...");
//   auto keys = db.keys();

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite.h"

namespace hostdesk::test {

struct KeyRow {
  std::string name, token, created, last_activity;
  bool operator==(const KeyRow&) const = default;
};

// The ApiKeys rows of a database file, in insertion order.
std::vector<KeyRow> read_key_rows(const std::filesystem::path& db_file);

class JellyfinDb {
 public:
  // Creates the file with Users and Permissions, and ApiKeys when asked.
  explicit JellyfinDb(const std::filesystem::path& jellyfin_folder, bool with_keys_table = true);

  const std::filesystem::path& path() const { return path_; }
  void add_user(const std::string& id, const std::string& name, bool admin);
  void add_key(const std::string& name, const std::string& token);
  std::vector<KeyRow> keys() const;
  bool has_keys_table() const;

 private:
  platform::sqlite::Database open() const;
  std::filesystem::path path_;
};

// A second connection holding BEGIN EXCLUSIVE on the file until `release()`
// or, when given, until `hold` has passed (on a thread of its own).
class DbLock {
 public:
  explicit DbLock(const std::filesystem::path& db_file);
  DbLock(const std::filesystem::path& db_file, std::chrono::milliseconds hold);
  ~DbLock();
  void release();

 private:
  std::unique_ptr<platform::sqlite::Database> db_;
  std::thread timer_;
};

}  // namespace hostdesk::test
