#pragma once
// Unpacking the downloaded archives ("tar.xz" and "zip", through libarchive)
// into a folder, keeping every entry inside it:
// - tar: leading "/" and "." parts are dropped, names with ".." are skipped;
//   zip: absolute names, names holding NUL and names that climb above the
//   folder are skipped;
// - an entry whose folder resolves outside the destination through a link
//   fails ("trying to unpack outside of destination path: <dest>"), as does
//   a symbolic or hard link that would point outside it;
// - an existing file is replaced (never written through a link);
// - modes keep only the permission bits 0755 (no set-id, sticky or group
//   and other write bits); folders get theirs after every entry is written;
//   owners and extended attributes are not restored; tar mtimes are.
// - tar.xz: the xz stream is decoded on a thread of its own, a few blocks
//   ahead of the writes; its integrity checks are verified to the stream's
//   end, past the tar end marker ("damaged xz data", "truncated xz data").
// Failures carry "tar: " or "zip: " before the reader's or our text.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::jellyfin::installer {

inline constexpr unsigned kModeMask = 0755;

Result<void> extract_archive(const std::filesystem::path& archive, std::string_view format,
                             const std::filesystem::path& destination);

}  // namespace hostdesk::jellyfin::installer
