/*
 * Builds test archives in two ways. Listed entries go through libarchive, one header and its data
 * at a time, into a tar.xz or zip. The archive of zeros is put together by hand from a ustar
 * header and separately compressed xz streams, which lets one compressed chunk be written
 * repeatedly. Failures in either way surface as runtime_error.
 */
#include "support/archive_maker.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace hostdesk::test {

namespace {

// Frees the writer also when an exception leaves make_archive. The result of the free is dropped,
// which is why a good run closes explicitly first.
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive's codes fall as severity rises, so this lets success and warnings pass and throws on
// the rest. The error string may be null.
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
    // Restricted pax writes extended headers only where plain ustar cannot hold an entry. Format,
    // filter and options must all be set before the archive is opened.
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
    // A fixed time keeps the entries the same from run to run.
    archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    switch (e.type) {
      case ArchiveEntry::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The tar header records the size ahead of the data, so it must be known before the header
        // is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      // A hard link is a regular file entry that names an earlier member and carries no data of
      // its own.
      case ArchiveEntry::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
    }
    archive_entry_set_perm(entry.get(), e.mode);
    check(a.get(), archive_write_header(a.get(), entry.get()), "header");
    // Data set on a folder or link is ignored, and an empty file needs only its header.
    if (e.type == ArchiveEntry::file && !e.data.empty()) {
      // The call returns a byte count, not a status, so a negative result is passed on as fatal to
      // make check throw.
      if (archive_write_data(a.get(), e.data.data(), e.data.size()) < 0)
        check(a.get(), ARCHIVE_FATAL, "data");
    }
  }
  // Closing writes the end of the archive and flushes the compressor, so late write errors show up
  // here.
  check(a.get(), archive_write_close(a.get()), "close");
}

namespace {

// One xz stream of `data`, at the fastest preset.
std::string xz(const std::string& data) {
  // The bound is the worst case for this input; the string is cut to the bytes used afterwards.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) != LZMA_OK)
    throw std::runtime_error("archive maker: xz");
  out.resize(used);
  return out;
}

// A ustar header block for a regular file.
std::string ustar_header(const std::string& name, std::uint64_t size) {
  // The name field has 100 bytes, one kept for the closing NUL. Eleven octal digits hold sizes
  // below 8^11, which is 2^33.
  if (name.size() >= 100 || size >= (std::uint64_t{1} << 33))
    throw std::runtime_error("archive maker: name or size too large for ustar");
  // The zero fill also supplies the NUL after each field and leaves unused fields empty.
  std::string h(512, '\0');
  auto put = [&](std::size_t at, const std::string& v) { std::memcpy(h.data() + at, v.data(), v.size()); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // Sizes are octal text: 1024 becomes "00000002000".
  put(124, fmt::format("{:011o}", size));
  put(136, fmt::format("{:011o}", 1'700'000'000));
  // The checksum is taken with its own field read as eight spaces, so these must be in place
  // before the sum and overwritten after it.
  put(148, "        ");
  h[156] = '0';
  // The explicit length keeps the NUL that belongs to the magic.
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned sum = 0;
  // Unsigned bytes keep name bytes above 127 from being subtracted.
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

}  // namespace

void make_zeros_archive(const std::filesystem::path& out, const std::string& name, std::uint64_t size) {
  // Tar pads file data to 512-byte blocks; whole blocks need no padding.
  if (size % 512 != 0) throw std::runtime_error("archive maker: size not a multiple of 512");
  constexpr std::uint64_t kChunk = 16 << 20;
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << xz(ustar_header(name, size));
  const std::string chunk = xz(std::string(kChunk, '\0'));
  // A size of 40 MiB writes the ready 16 MiB chunk twice, then compresses the last 8 MiB on its
  // own.
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t n = std::min(left, kChunk);
    f << (n == kChunk ? chunk : xz(std::string(n, '\0')));
    left -= n;
  }
  f << xz(std::string(1024, '\0'));  // the end-of-archive blocks
  // Stream errors stay set, so this one check also catches earlier failed writes.
  if (!f.flush()) throw std::runtime_error("archive maker: write " + out.string());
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
