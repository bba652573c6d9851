#include "support/archive_maker.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace hostdesk::test {

namespace {

struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

void check(archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) {
    const char* s = archive_error_string(a);
    throw std::runtime_error(std::string("archive maker: ") + what + ": " + (s ? s : "?"));
  }
}

}  // namespace

void make_archive(const std::filesystem::path& out, const std::string& format,
                  const std::vector<ArchiveEntry>& entries, int xz_level) {
  std::unique_ptr<archive, WriteDeleter> a(archive_write_new());
  if (format == "tar.xz") {
    check(a.get(), archive_write_set_format_pax_restricted(a.get()), "tar format");
    check(a.get(), archive_write_add_filter_xz(a.get()), "xz");
    check(
        a.get(),
        archive_write_set_filter_option(a.get(), "xz", "compression-level", std::to_string(xz_level).c_str()),
        "xz level");
  } else if (format == "zip") {
    check(a.get(), archive_write_set_format_zip(a.get()), "zip format");
  } else {
    throw std::runtime_error("archive maker: unknown format " + format);
  }
  check(a.get(), archive_write_open_filename(a.get(), out.c_str()), "open");
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    switch (e.type) {
      case ArchiveEntry::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
    }
    archive_entry_set_perm(entry.get(), e.mode);
    check(a.get(), archive_write_header(a.get(), entry.get()), "header");
    if (e.type == ArchiveEntry::file && !e.data.empty()) {
      if (archive_write_data(a.get(), e.data.data(), e.data.size()) < 0)
        check(a.get(), ARCHIVE_FATAL, "data");
    }
  }
  check(a.get(), archive_write_close(a.get()), "close");
}

std::vector<ArchiveEntry> server_entries(std::vector<ArchiveEntry> extra) {
  std::vector<ArchiveEntry> out = {
      {.name = "jellyfin/jellyfin", .data = "#!/bin/sh\nexit 0\n", .mode = 0755},
      {.name = "jellyfin/jellyfin-web/index.html", .data = "<html></html>"},
  };
  for (auto& e : extra) out.push_back(std::move(e));
  return out;
}

std::vector<ArchiveEntry> ffmpeg_entries() {
  return {{.name = "jellyfin-ffmpeg/ffmpeg", .data = "#!/bin/sh\nexit 0\n", .mode = 0755},
          {.name = "jellyfin-ffmpeg/LICENSE", .data = "GPL"}};
}

}  // namespace hostdesk::test
