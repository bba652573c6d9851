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
// - once every entry is written, every symbolic link below the destination
//   is resolved through the links it passes (a check of each link alone is
//   fooled by a chain: "up -> .." and "esc -> up/../x" each look inside);
//   one that leads outside fails as above;
// - tar.xz: the xz stream is decoded on a thread of its own, a few blocks
//   ahead of the writes; its integrity checks are verified to the stream's
//   end, past the tar end marker ("damaged xz data", "truncated xz data").
// Failures carry "tar: " or "zip: " before the reader's or our text.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace hostdesk::jellyfin::installer {

inline constexpr unsigned kModeMask = 0755;
inline constexpr std::string_view kUnpackCancelled = "the unpack was cancelled";

// What a caller may ask of an unpack and learns from it.
struct UnpackControl {
  // Once set, the unpack stops before its next block (within a block of
  // 1 MiB, not at the end of a large entry) and fails with kUnpackCancelled.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Bytes of file contents written, added to by each unpack given this.
  std::uint64_t written = 0;
  // Set when a write or a new entry failed for lack of space (or quota).
  bool out_of_space = false;
};

Result<void> extract_archive(const std::filesystem::path& archive, std::string_view format,
                             const std::filesystem::path& destination, UnpackControl* control = nullptr);

}  // namespace hostdesk::jellyfin::installer
