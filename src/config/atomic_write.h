#pragma once
// The one way this program writes a file it owns: a reader sees the old
// content or the new, never a mix, and nobody but the owner can read it.

#include <filesystem>
#include <functional>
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

// True for the name of a temporary file write_atomic makes:
// ".<target name>.<hex>-<hex>-<12 hex digits>.tmp".
bool is_write_temporary_name(std::string_view name);

// Removes the temporary files a crash between write and rename left in `dir`
// (only names of write_atomic's own pattern, only regular files, only in
// `dir` itself, not below it). Call it only while no write can be under way
// in `dir`. Returns how many were removed; each is logged under `log_target`.
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir, std::string_view log_target);

// The same for the regular files of `dir` whose names `is_ours` accepts:
// for the temporaries other writers of this program name their own way.
std::size_t remove_leftover_files(const std::filesystem::path& dir,
                                  const std::function<bool(std::string_view name)>& is_ours,
                                  std::string_view log_target);

// Owner-only mode of every file written here.
inline constexpr unsigned kOwnerOnlyFileMode = 0600;
// Mode of the folders created for it.
inline constexpr unsigned kOwnerOnlyFolderMode = 0700;

// Creates `dir` and every missing folder above it with mode 0700; existing
// folders are left as they are. Returns the errno of the first failure.
int create_folders(const std::filesystem::path& dir);

}  // namespace hostdesk::config
