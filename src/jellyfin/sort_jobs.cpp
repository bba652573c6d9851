#include "jellyfin/sort_jobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "logging/log.h"
#include "platform/fs.h"

namespace hostdesk::jellyfin::sort {

namespace {

constexpr std::string_view kLogTarget = "jellyfin::sort";
constexpr std::string_view kCouldNotMove = "couldn't move it (is it playing?): ";

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Anything at all under that name, a dangling link too.
bool name_taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::filesystem::path target_of(const std::filesystem::path& folder, const PlannedMove& move) {
  std::filesystem::path target = folder / std::filesystem::path(move.show_folder);
  if (move.season_folder) target /= std::filesystem::path(*move.season_folder);
  return target;
}

// The log entry of the whole plan: every pair, each video followed by its
// sidecars, and every folder the moves would make, parents first.
LoggedSort planned_entry(const std::filesystem::path& folder, const SortPreview& preview) {
  LoggedSort entry;
  std::set<std::filesystem::path> made;
  for (const PlannedMove& move : preview.moves) {
    const std::filesystem::path target = target_of(folder, move);
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = target; p != folder && !p.empty() && !made.contains(p) && !path_exists(p);
         p = p.parent_path()) {
      missing.push_back(p);
      if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      made.insert(*it);
      entry.created.push_back(it->string());
    }
    entry.moves.push_back({(folder / std::filesystem::path(move.file)).string(),
                           (target / std::filesystem::path(move.file)).string()});
    for (const auto& extra : move.extras)
      entry.moves.push_back({(folder / std::filesystem::path(extra)).string(),
                             (target / std::filesystem::path(extra)).string()});
  }
  return entry;
}

// The file system does not offer this way of moving.
bool refused(int err) {
  return err == EINVAL || err == ENOSYS || err == EPERM || err == ENOTSUP || err == EOPNOTSUPP;
}

}  // namespace

Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to, MoveMethod first) {
  if (first == MoveMethod::no_replace_rename) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(platform::fs::os_error_text(errno));
    first = MoveMethod::link_then_unlink;
  }
  if (first == MoveMethod::link_then_unlink) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      const int err = errno;
      ::unlink(to.c_str());  // the file stays where it was
      return fail(platform::fs::os_error_text(err));
    }
    if (!refused(errno)) return fail(platform::fs::os_error_text(errno));
  }
  // Without hard links (exFAT, FAT): check, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(platform::fs::os_error_text(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(platform::fs::os_error_text(errno));
  return {};
}

Result<SortResult> carry_out(const std::filesystem::path& log_path, const std::filesystem::path& folder,
                             const SortPreview& preview, const platform::Clock& clock,
                             const AfterEachMove& after_each_move) {
  auto loaded = load_sort_log(log_path);
  if (!loaded) return fail(loaded.error());
  SortResult result;
  result.skipped = preview.skipped;
  result.planned = preview.moves.size();
  if (preview.moves.empty()) return result;

  // Every pair and folder of the plan goes on record before the first
  // rename: a sort killed midway is undone from it (pairs that did not move
  // have no new file and are passed over). When the log cannot be written,
  // nothing moves.
  const std::string key = platform::fs::display_path(folder);
  std::optional<LoggedSort> previous;
  if (const auto found = loaded->log.folders.find(key); found != loaded->log.folders.end())
    previous = found->second;
  const LoggedSort planned = planned_entry(folder, preview);
  loaded->log.folders[key] = planned;
  if (auto saved = save_sort_log_file(*loaded, log_path, clock); !saved) return fail(saved.error());
  loaded->malformed = false;  // set aside by that first write

  LoggedSort entry;
  std::set<std::string> shows;
  std::size_t files_moved = 0;
  const auto moved_one = [&] {
    ++files_moved;
    if (after_each_move) after_each_move(files_moved);
  };
  for (const PlannedMove& move : preview.moves) {
    const std::filesystem::path target = target_of(folder, move);
    const std::filesystem::path destination = target / std::filesystem::path(move.file);

    // The folders this move needs that are not there yet, deepest first.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = target; p != folder && !p.empty() && !path_exists(p);
         p = p.parent_path()) {
      missing.push_back(p);
      if (p.parent_path() == p) break;
    }
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) {
      result.skipped.push_back({move.file, std::string(kCouldNotMakeFolder) + platform::fs::error_text(ec)});
      continue;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) entry.created.push_back(it->string());

    const std::filesystem::path source = folder / std::filesystem::path(move.file);
    if (auto moved = move_file(source, destination); !moved) {
      result.skipped.push_back({move.file, std::string(kCouldNotMove) + moved.error()});
      continue;
    }
    entry.moves.push_back({source.string(), destination.string()});
    moved_one();
    for (const auto& extra : move.extras) {
      const std::filesystem::path from = folder / std::filesystem::path(extra);
      const std::filesystem::path to = target / std::filesystem::path(extra);
      if (move_file(from, to)) {
        entry.moves.push_back({from.string(), to.string()});
        moved_one();
      }
    }
    ++result.moved;
    shows.insert(move.show);
  }
  result.shows = shows.size();

  // What was done replaces the plan on record. A sort that moved nothing
  // leaves the earlier sort of the folder to undo.
  const bool nothing_moved = entry.moves.empty();
  if (nothing_moved) {
    if (previous)
      loaded->log.folders[key] = std::move(*previous);
    else
      loaded->log.folders.erase(key);
  } else {
    if (entry == planned) return result;
    loaded->log.folders[key] = std::move(entry);
  }
  if (auto saved = save_sort_log_file(*loaded, log_path, clock); !saved) {
    // The plan on record would hide the earlier sort: say so.
    if (nothing_moved) return fail(saved.error());
    // The plan on record covers every file that moved, so the undo still
    // finds them all.
    log::warn(kLogTarget, "could not write what the sort did; the sort log keeps its plan",
              {{"folder", key}, {"error", saved.error()}});
  }
  return result;
}

Result<SortResult> run_job(const std::filesystem::path& log_path, const std::filesystem::path& folder,
                           const platform::Clock& clock) {
  auto preview = plan(folder, clock);
  if (!preview) return fail(preview.error());
  return carry_out(log_path, folder, *preview, clock);
}

Result<std::uint64_t> undo_job(const std::filesystem::path& log_path, const std::filesystem::path& folder,
                               const platform::Clock& clock) {
  auto loaded = load_sort_log(log_path);
  if (!loaded) return fail(loaded.error());
  const auto found = loaded->log.folders.find(platform::fs::display_path(folder));
  if (found == loaded->log.folders.end()) return fail(std::string(kNothingToUndo));
  const LoggedSort entry = found->second;

  // The pairs whose move back failed stay on record, in their order, for
  // another undo once the cause is gone; put back and left alone ones go.
  std::uint64_t put_back = 0;
  std::vector<SortMove> failed;
  std::string first_error;
  for (auto it = entry.moves.rbegin(); it != entry.moves.rend(); ++it) {
    const std::filesystem::path from(it->to);
    const std::filesystem::path to(it->from);
    // Moved on by hand, something else in its place (the sort only ever
    // put files there), or the old name taken again.
    if (!is_plain_file(from) || name_taken(to)) continue;
    if (auto moved = move_file(from, to); moved) {
      ++put_back;
    } else {
      failed.push_back(*it);
      first_error = moved.error();  // the walk goes backwards: the last one seen came first
    }
  }
  std::reverse(failed.begin(), failed.end());
  for (auto it = entry.created.rbegin(); it != entry.created.rend(); ++it) ::rmdir(it->c_str());

  if (failed.empty()) {
    loaded->log.folders.erase(found);
  } else {
    LoggedSort left;
    left.moves = failed;
    for (const auto& made : entry.created)
      if (std::any_of(failed.begin(), failed.end(),
                      [&](const SortMove& m) { return m.to.starts_with(made + "/"); }))
        left.created.push_back(made);
    found->second = std::move(left);
  }
  if (auto saved = save_sort_log_file(*loaded, log_path, clock); !saved) return fail(saved.error());
  if (!failed.empty()) {
    const std::string name = platform::fs::display_path(std::filesystem::path(failed.front().to).filename());
    if (failed.size() == 1) return fail(fmt::format("Couldn't put {} back: {}", name, first_error));
    return fail(fmt::format(
        "Couldn't put {} and {} back: {}", name,
        failed.size() == 2 ? std::string("1 other file") : fmt::format("{} other files", failed.size() - 1),
        first_error));
  }
  return put_back;
}

}  // namespace hostdesk::jellyfin::sort
