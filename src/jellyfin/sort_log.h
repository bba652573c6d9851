#pragma once
// The sort log "jellyfin-sort-log.json" in the data folder: for each sorted
// folder, the moves and created folders of its last sort that moved
// something, so that sort can be undone. Read, changed and written whole by
// one job at a time (the caller's sort lock); written atomically.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace hostdesk::jellyfin::sort {

inline constexpr std::string_view kSortLogFile = "jellyfin-sort-log.json";
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

struct SortMove {
  std::string from;  // where the file was
  std::string to;    // where the sort put it
  bool operator==(const SortMove&) const = default;
};

struct LoggedSort {
  std::vector<SortMove> moves;       // in the order they happened
  std::vector<std::string> created;  // parents before children
  bool operator==(const LoggedSort&) const = default;
};

struct SortLog {
  // Keyed by the folder's path as the sort was given it, in display form.
  std::map<std::string, LoggedSort> folders;
  bool operator==(const SortLog&) const = default;
};

// What reading found. A file that is not a sort log reads as empty and is
// marked, so that the next write keeps it aside instead of destroying it.
struct LoadedSortLog {
  SortLog log;
  bool malformed = false;
};

// A missing file is an empty log; a file that cannot be read fails with the
// system's text and is left alone.
Result<LoadedSortLog> load_sort_log(const std::filesystem::path& path);
// The log in a text; none for anything that is not a sort log.
std::optional<SortLog> parse_sort_log(std::string_view text);
// The lenient form, for listing: any failure reads as an empty log.
SortLog read_sort_log(const std::filesystem::path& path);

// The log's text: two spaces per level, one element per line, no final newline.
Result<std::string> sort_log_json(const SortLog& log);
// Writes the log atomically (owner-only). "path contains invalid UTF-8
// characters" for a path that JSON cannot hold; the atomic write's texts.
Result<void> write_sort_log_json(const SortLog& log, const std::filesystem::path& path);
// Writes the log after a load: a malformed file found by that load is first
// moved aside ("<name>.corrupt-<unix seconds>"); when that fails nothing is
// written and the failure is the result.
Result<void> save_sort_log_file(const LoadedSortLog& loaded, const std::filesystem::path& path,
                                const platform::Clock& clock);

}  // namespace hostdesk::jellyfin::sort
