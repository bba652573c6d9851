#pragma once
// The one way this program writes a file it owns: a reader sees the old
// content or the new, never a mix, and nobody but the owner can read it.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::config {

// Writes `content` to a new, uniquely named temporary file beside `target`
// (created exclusively with mode 0600, never through a symbolic link),
// flushes it to disk and renames it over `target`. Missing parent folders are
// created with mode 0700. On any failure the target is untouched and the
// temporary file is gone. Concurrent writers of one target each rename a
// complete file of their own; the last rename wins.
//
// Errors: "create <folder>: <system text>", "write <temporary file>: ...",
// "rename to <target>: ...".
Result<void> write_atomic(const std::filesystem::path& target, std::string_view content);

// Owner-only mode of every file written here.
inline constexpr unsigned kOwnerOnlyFileMode = 0600;
// Mode of the folders created for it.
inline constexpr unsigned kOwnerOnlyFolderMode = 0700;

// Creates `dir` and every missing folder above it with mode 0700; existing
// folders are left as they are. Returns the errno of the first failure.
int create_folders(const std::filesystem::path& dir);

}  // namespace hostdesk::config
