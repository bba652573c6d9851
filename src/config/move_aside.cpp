/*
 * Renames a file to a name built from the wall-clock second, goes on to numbered names while one
 * is taken, and logs the outcome either way.
 */
#include "config/move_aside.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "config/atomic_write.h"
#include "platform/fs.h"
#include "logging/log.h"

namespace hostdesk::config {

namespace fs = std::filesystem;

namespace {
// Names tried when several files were moved aside in the same second.
constexpr int kMoveAsideAttempts = 100;
}  // namespace

Result<fs::path> move_aside(const fs::path& file, const platform::Clock& clock, std::string_view log_target) {
  const std::string stem = fmt::format("{}.corrupt-{}", file.filename().native(), clock.wall_unix());
  int err = 0;
  for (int n = 1; n <= kMoveAsideAttempts; ++n) {
    // The first try has no number: "a.json.corrupt-1700000000", then
    // "a.json.corrupt-1700000000-2", up to "-100".
    const fs::path to = file.parent_path() / (n == 1 ? stem : fmt::format("{}-{}", stem, n));
    // RENAME_NOREPLACE: an earlier copy with the same name is never lost.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      ::chmod(to.c_str(), kOwnerOnlyFileMode);
      log::warn(log_target, "moved the unreadable file aside",
                {{"path", platform::fs::display_path(file)}, {"to", platform::fs::display_path(to)}});
      return to;
    }
    err = errno;
    // Only a taken name is worth another try. When all 100 are taken, the loop runs out with
    // EEXIST still in `err`, and that is the error reported.
    if (err != EEXIST) break;
  }
  std::string text = fmt::format("move aside {}: {}", platform::fs::display_path(file), platform::fs::os_error_text(err));
  log::warn(log_target, "could not move the unreadable file aside", {{"error", text}});
  return fail(std::move(text));
}

}  // namespace hostdesk::config
