/*
 * Converts the sort log between its JSON text and memory. A load gives an empty log for a missing
 * file, an empty log marked malformed for text of the wrong shape, and an error for other read
 * failures. A save builds the whole text first, then replaces the file atomically. The mark set by
 * the load must reach the save, which relies on it to keep the unusable file aside.
 */
#include "jellyfin/sort_log.h"

#include <fmt/format.h>

#include <cerrno>

#include "config/atomic_write.h"
#include "config/move_aside.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace hostdesk::jellyfin::sort {

namespace {

constexpr std::string_view kLogTarget = "jellyfin::sort";

using platform::json::Json;
using platform::json::OrderedJson;

// Every member of an entry that the log needs is there exactly once (the
// parser refuses repeated keys) and has its type; anything else is unknown
// and skipped.
std::optional<LoggedSort> read_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto moves = value.find("moves");
  const auto created = value.find("created");
  if (moves == value.end() || created == value.end() || !moves->is_array() || !created->is_array())
    return std::nullopt;
  LoggedSort entry;
  for (const auto& pair : *moves) {
    // Exactly [from, to]: a pair with one or three strings rejects the entry, as an undo needs
    // both ends.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::nullopt;
    entry.moves.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  }
  for (const auto& folder : *created) {
    if (!folder.is_string()) return std::nullopt;
    entry.created.push_back(folder.get<std::string>());
  }
  return entry;
}

}  // namespace

std::optional<SortLog> parse_sort_log(std::string_view text) {
  auto doc = platform::json::parse(text, {.reject_duplicate_keys = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto folders = doc->find("folders");
  if (folders == doc->end() || !folders->is_object()) return std::nullopt;
  SortLog log;
  for (const auto& [key, value] : folders->items()) {
    auto entry = read_entry(value);
    // One bad entry rejects the whole log. Skipping it would lose its record at the next save,
    // which writes only what was read.
    if (!entry) return std::nullopt;
    log.folders.emplace(key, std::move(*entry));
  }
  return log;
}

Result<LoadedSortLog> load_sort_log(const std::filesystem::path& path) {
  auto bytes = platform::fs::read_file_errno(path);
  if (!bytes) {
    // Only a missing file counts as empty. Were a permission error treated so, the next save would
    // replace a log that still exists.
    if (bytes.error() == ENOENT) return LoadedSortLog{};
    return fail(fmt::format("Couldn't read the sort log {}: {}", platform::fs::display_path(path),
                            platform::fs::os_error_text(bytes.error())));
  }
  auto log = parse_sort_log(*bytes);
  if (!log) return LoadedSortLog{{}, true};
  return LoadedSortLog{std::move(*log), false};
}

SortLog read_sort_log(const std::filesystem::path& path) {
  auto loaded = load_sort_log(path);
  // The malformed mark is lost here, so a log obtained this way should not be saved back.
  return loaded ? std::move(loaded->log) : SortLog{};
}

Result<std::string> sort_log_json(const SortLog& log) {
  OrderedJson folders = OrderedJson::object();
  for (const auto& [key, entry] : log.folders) {
    OrderedJson moves = OrderedJson::array();
    for (const auto& m : entry.moves) {
      // Refused, not repaired: a path with replacement characters would no longer name the moved
      // file.
      if (!platform::is_valid_utf8(m.from) || !platform::is_valid_utf8(m.to))
        return fail(std::string(kInvalidUtf8Path));
      moves.push_back(OrderedJson::array({m.from, m.to}));
    }
    OrderedJson created = OrderedJson::array();
    for (const auto& c : entry.created) {
      if (!platform::is_valid_utf8(c)) return fail(std::string(kInvalidUtf8Path));
      created.push_back(c);
    }
    OrderedJson item = OrderedJson::object();
    item["moves"] = std::move(moves);
    item["created"] = std::move(created);
    folders[platform::lossy_utf8(key)] = std::move(item);
  }
  OrderedJson doc = OrderedJson::object();
  doc["folders"] = std::move(folders);
  return platform::json::dump_pretty(doc);
}

Result<void> write_sort_log_json(const SortLog& log, const std::filesystem::path& path) {
  auto text = sort_log_json(log);
  if (!text) return fail(text.error());
  return config::write_atomic(path, *text);
}

Result<void> save_sort_log_file(const LoadedSortLog& loaded, const std::filesystem::path& path,
                                const platform::Clock& clock) {
  // Built before anything is moved, so a path that JSON cannot hold leaves the old file in place.
  auto text = sort_log_json(loaded.log);
  if (!text) return fail(text.error());
  if (loaded.malformed) {
    std::error_code ec;
    // The link itself is examined, so a dangling symlink still counts as present. If the check
    // fails for another reason, the type is not not_found and the move aside is still tried.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
      auto aside = config::move_aside(path, clock, kLogTarget);
      if (!aside) return fail(aside.error());
    }
  }
  return config::write_atomic(path, *text);
}

}  // namespace hostdesk::jellyfin::sort
