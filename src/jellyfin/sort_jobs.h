#pragma once
// The sort and its undo: carry a folder's planned moves out and record them
// in the sort log, or move the last recorded sort of a folder back. Blocking;
// callers run at most one job at a time (App's sort lock). No move ever
// replaces a file: one that appears after the plan makes that move fail.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "jellyfin/plan.h"
#include "jellyfin/sort_log.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace hostdesk::jellyfin::sort {

inline constexpr std::string_view kNothingToUndo = "There's no sort of this folder to undo";

// How a file is moved without replacing one at the destination: a rename
// that refuses an existing target; where the file system does not know that
// flag, a hard link and the removal of the old name; where it has no hard
// links either, a check and a plain rename.
enum class MoveMethod { no_replace_rename, link_then_unlink, check_then_rename };

// Moves `from` to `to`, starting with `first` and falling back down the
// list when the file system refuses a method. The system's text on failure
// ("File exists (os error 17)" for a taken destination).
Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                       MoveMethod first = MoveMethod::no_replace_rename);

// Plans the folder again and carries the plan out.
Result<SortResult> run_job(const std::filesystem::path& log_path, const std::filesystem::path& folder,
                           const platform::Clock& clock = platform::system_clock());
// Called after each file the sort has moved (videos and sidecars), with how
// many have moved so far; the crash tests stop the sort there.
using AfterEachMove = std::function<void(std::size_t files_moved)>;

// Carries out a plan made earlier of `folder`; what changed since then
// shows as failed moves. The plan goes on record in the sort log before the
// first rename and what was done after the last, so a sort killed midway
// can still be undone; when the log cannot be written nothing moves.
Result<SortResult> carry_out(const std::filesystem::path& log_path, const std::filesystem::path& folder,
                             const SortPreview& preview,
                             const platform::Clock& clock = platform::system_clock(),
                             const AfterEachMove& after_each_move = {});
// Moves the plain files of the folder's last logged sort back; the count put
// back. Pairs whose move back fails stay on record with their folders, and
// the answer is then an error naming the first of them.
Result<std::uint64_t> undo_job(const std::filesystem::path& log_path, const std::filesystem::path& folder,
                               const platform::Clock& clock = platform::system_clock());

}  // namespace hostdesk::jellyfin::sort
