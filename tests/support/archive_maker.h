#pragma once
// Archives made at test time through libarchive: tar.xz and zip with any
// names, modes and links (also the unsafe ones an installer must refuse).
//
//   test::make_archive(path, "tar.xz", {{.name = "jellyfin/jellyfin", .data = "#!/bin/sh\n", .mode = 0755},
//                                       {.name = "../evil", .data = "x"}});

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hostdesk::test {

struct ArchiveEntry {
  enum Type { file, dir, symlink, hardlink };
  std::string name = {};
  std::string data = {};  // file contents
  unsigned mode = 0644;
  Type type = file;
  std::string link = {};  // symlink target, or the hard link's archive path
};

// Writes `entries` in order as "tar.xz" (xz level `xz_level`) or "zip"
// (deflate). Throws on failure.
void make_archive(const std::filesystem::path& out, const std::string& format,
                  const std::vector<ArchiveEntry>& entries, int xz_level = 1);

// A tar.xz of one file `name` holding `size` zero bytes (a multiple of 512),
// made in moments whatever its size: the same small xz stream of zeros
// written again and again (the unpack decodes concatenated streams). An
// unpack of it takes about as long as writing `size` bytes.
void make_zeros_archive(const std::filesystem::path& out, const std::string& name, std::uint64_t size);

// A small server archive that installs: jellyfin/jellyfin (0755) and
// jellyfin/jellyfin-web/index.html, plus `extra`.
std::vector<ArchiveEntry> server_entries(std::vector<ArchiveEntry> extra = {});
// ffmpeg (0755) inside a folder, as the jellyfin-ffmpeg archive holds it.
std::vector<ArchiveEntry> ffmpeg_entries();

}  // namespace hostdesk::test
