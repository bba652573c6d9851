// Unpacking tar.xz and zip archives made at test time: names, modes, links,
// and the faults that must not write outside the destination.
#include "jellyfin/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>

#include "support/archive_maker.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk::jellyfin::installer {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Extract : public ::testing::TestWithParam<std::string> {
 protected:
  test::Sandbox box{false};
  fs::path dest = box.path("out/server");
  std::string format() const { return GetParam(); }
  bool tar() const { return format() == "tar.xz"; }
  Result<void> unpack(const std::vector<ArchiveEntry>& entries) {
    const auto archive = box.path("a." + format());
    test::make_archive(archive, format(), entries);
    return extract_archive(archive, format(), dest);
  }
  std::string prefix() const { return tar() ? "tar: " : "zip: "; }
};

TEST_P(Extract, WritesFilesLinksAndMasksModes) {
  auto r = unpack({
      {.name = "jellyfin/jellyfin", .data = "run", .mode = 04777},
      {.name = "jellyfin/lib", .mode = 01777, .type = ArchiveEntry::dir},
      {.name = "jellyfin/lib/a.so", .data = "so", .mode = 0666},
      {.name = "jellyfin/current", .type = ArchiveEntry::symlink, .link = "lib/a.so"},
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::Sandbox::read(dest / "jellyfin/jellyfin"), "run");
  EXPECT_EQ(mode_of(dest / "jellyfin/jellyfin"), 0755u);
  EXPECT_EQ(mode_of(dest / "jellyfin/lib"), 0755u);
  EXPECT_EQ(mode_of(dest / "jellyfin/lib/a.so"), 0644u);
  EXPECT_EQ(fs::read_symlink(dest / "jellyfin/current"), "lib/a.so");
  EXPECT_EQ(test::Sandbox::read(dest / "jellyfin/current"), "so");
}

TEST_P(Extract, UnsafeNamesAreSkippedAndAbsoluteTarNamesLandInside) {
  auto r = unpack({
      {.name = "../evil", .data = "x"},
      {.name = "a/../../evil2", .data = "x"},
      {.name = "/etc/x", .data = "abs"},
      {.name = "ok", .data = "fine"},
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(box.path("out/evil")));
  EXPECT_FALSE(fs::exists(box.path("evil2")));
  EXPECT_FALSE(fs::exists(box.path("out/evil2")));
  EXPECT_EQ(test::Sandbox::read(dest / "ok"), "fine");
  // tar drops the leading "/"; zip skips absolute names.
  EXPECT_EQ(fs::exists(dest / "etc/x"), tar());
}

TEST_P(Extract, LinksOutOfTheDestinationAndEntriesThroughThemFail) {
  box.write("outside/secret", "keep");
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
  };
  const std::vector<Case> cases = {
      {"absolute link", {{.name = "l", .type = ArchiveEntry::symlink, .link = box.path("outside").string()}}},
      {"climbing link", {{.name = "d/l", .type = ArchiveEntry::symlink, .link = "../../../outside"}}},
      {"write through a link",
       {{.name = "ok", .type = ArchiveEntry::dir},
        {.name = "ok/l", .type = ArchiveEntry::symlink, .link = "."},
        {.name = "ok/l/inside", .data = "fine"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    auto r = unpack(c.entries);
    if (c.name == "write through a link") {
      ASSERT_TRUE(r) << r.error();  // a link that stays inside is fine
      EXPECT_EQ(test::Sandbox::read(dest / "ok/inside"), "fine");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), prefix() + "trying to unpack outside of destination path: " + dest.string());
  }
  // A link pointing out that is planted on disk is never written through.
  fs::remove_all(dest);
  fs::create_directories(dest);
  fs::create_directory_symlink(box.path("outside"), dest / "planted");
  auto r = unpack({{.name = "planted/secret", .data = "overwritten"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), prefix() + "trying to unpack outside of destination path: " + dest.string());
  EXPECT_EQ(test::Sandbox::read(box.path("outside/secret")), "keep");
}

// Each link alone looks inside: "up" names the destination itself, and
// "esc" read word by word names a/OUTSIDE. Through "up", "esc" names the
// file beside the destination. Whichever comes first in the archive (the
// later one then dangles or not when made), the unpack fails once all are
// written; a chain that stays inside is kept.
TEST_P(Extract, AChainOfLinksLeadingOutFailsInEitherOrder) {
  box.write("out/OUTSIDE", "secret");
  const ArchiveEntry up{.name = "a/up", .type = ArchiveEntry::symlink, .link = ".."};
  const ArchiveEntry esc{.name = "a/esc", .type = ArchiveEntry::symlink, .link = "up/../OUTSIDE"};
  const ArchiveEntry missing{.name = "a/gone", .type = ArchiveEntry::symlink, .link = "up/../../nowhere"};
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
  };
  const std::vector<Case> cases = {
      {"up first", {up, esc}},
      {"escape first", {esc, up}},
      {"to nothing outside", {missing, up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    auto r = unpack(c.entries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), prefix() + "trying to unpack outside of destination path: " + dest.string());
  }
  EXPECT_EQ(test::Sandbox::read(box.path("out/OUTSIDE")), "secret");

  fs::remove_all(dest);
  auto kept = unpack({{.name = "a/b/x", .data = "inside"},
                      {.name = "a/b/up", .type = ArchiveEntry::symlink, .link = ".."},
                      {.name = "a/in", .type = ArchiveEntry::symlink, .link = "b/up/b/x"},
                      {.name = "a/later", .type = ArchiveEntry::symlink, .link = "b/up/../not-yet"}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(test::Sandbox::read(dest / "a/in"), "inside");
}

TEST_P(Extract, ExistingFilesAreReplacedNotWrittenThrough) {
  box.write("outside/target", "keep");
  fs::create_directories(dest);
  fs::create_symlink(box.path("outside/target"), dest / "f");
  auto r = unpack({{.name = "f", .data = "new"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::is_symlink(dest / "f"));
  EXPECT_EQ(test::Sandbox::read(dest / "f"), "new");
  EXPECT_EQ(test::Sandbox::read(box.path("outside/target")), "keep");
}

TEST_P(Extract, ABrokenArchiveFailsUnderItsPrefix) {
  const auto archive = box.path("a." + format());
  test::make_archive(archive, format(), test::server_entries());
  std::string bytes = test::Sandbox::read(archive);
  bytes.resize(bytes.size() / 2);
  box.write("a." + format(), bytes);
  auto r = extract_archive(archive, format(), dest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(prefix())) << r.error();
}

INSTANTIATE_TEST_SUITE_P(Formats, Extract, ::testing::Values("tar.xz", "zip"),
                         [](const auto& info) { return info.param == "zip" ? "zip" : "tarxz"; });

TEST(ExtractArchive, TarHardLinksStayInside) {
  test::Sandbox box(false);
  const auto archive = box.path("a.tar.xz");
  test::make_archive(
      archive, "tar.xz",
      {{.name = "a", .data = "one"}, {.name = "b", .type = ArchiveEntry::hardlink, .link = "a"}});
  ASSERT_TRUE(extract_archive(archive, "tar.xz", box.path("out")));
  EXPECT_EQ(test::Sandbox::read(box.path("out/b")), "one");
  test::make_archive(archive, "tar.xz",
                     {{.name = "b", .type = ArchiveEntry::hardlink, .link = "../../etc/passwd"}});
  auto r = extract_archive(archive, "tar.xz", box.path("out2"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("tar: trying to unpack outside of destination path: ")) << r.error();
}

// Patches a little-endian field of every zip header with `signature` (local
// headers "PK\3\4", central directory entries "PK\1\2").
void patch_zip_headers(std::string& zip, std::string_view signature, std::size_t offset,
                       const std::function<void(std::uint16_t&)>& change) {
  for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
    auto* p = reinterpret_cast<unsigned char*>(zip.data() + at + offset);
    std::uint16_t v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    change(v);
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
  }
}

// The zip reader checks each entry's CRC-32 (libarchive reports a mismatch
// as a mere warning, which must fail the unpack), knows only stored and
// deflated entries and decrypts nothing: each fails under "zip: " with the
// reader's text.
TEST(ExtractArchive, ZipChecksumsCompressionAndEncryptionAreChecked) {
  test::Sandbox box(false);
  const auto archive = box.path("a.zip");
  test::make_archive(archive, "zip", {{.name = "f", .data = std::string(4096, 'j') + "ellyfin"}});
  const std::string good = test::Sandbox::read(archive);
  const std::string_view local = "PK\x03\x04", central = "PK\x01\x02";

  std::string bad_crc = good;
  {  // The CRC as the central directory holds it, changed wherever it is stored.
    const auto at = bad_crc.find(central) + 16;
    const std::string crc = bad_crc.substr(at, 4);
    std::string other = crc;
    other[0] = static_cast<char>(other[0] ^ 0x01);
    for (auto p = bad_crc.find(crc); p != std::string::npos; p = bad_crc.find(crc, p + 4))
      bad_crc.replace(p, 4, other);
  }
  std::string bad_method = good;  // 77: no such method
  patch_zip_headers(bad_method, local, 8, [](std::uint16_t& v) { v = 77; });
  patch_zip_headers(bad_method, central, 10, [](std::uint16_t& v) { v = 77; });
  std::string encrypted = good;  // general purpose flag bit 0
  patch_zip_headers(encrypted, local, 6, [](std::uint16_t& v) { v |= 1; });
  patch_zip_headers(encrypted, central, 8, [](std::uint16_t& v) { v |= 1; });

  const struct {
    const char* name;
    const std::string& bytes;
    const char* text;
  } cases[] = {
      {"crc", bad_crc, "ZIP bad CRC: "},
      {"method", bad_method, "Unsupported ZIP compression method (77"},
      {"encrypted", encrypted, "Passphrase required"},
  };
  ASSERT_TRUE(extract_archive(archive, "zip", box.path("good")));
  EXPECT_EQ(test::Sandbox::read(box.path("good/f")), std::string(4096, 'j') + "ellyfin");
  for (const auto& c : cases) {
    box.write("a.zip", c.bytes);
    auto r = extract_archive(archive, "zip", box.path(std::string("out-") + c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("zip: ")) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.text), std::string::npos) << c.name << ": " << r.error();
  }
}

// 64 KiB of noise repeated up to `n` bytes: quick to compress, and many
// blocks of the decoder's output.
std::string repeated_noise(std::size_t n) {
  std::string noise(64 * 1024, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += noise;
  s.resize(n);
  return s;
}

// A tar.xz larger than the decoder runs ahead unpacks whole; damaged xz data
// fails with its reason (the stream's own checks), and an unpack that stops
// at a bad entry while the decoder is ahead of it returns.
TEST(ExtractArchive, XzDataIsCheckedAndLargeArchivesUnpackWhole) {
  test::Sandbox box(false);
  const std::string big = repeated_noise(12u << 20);
  const auto archive = box.path("a.tar.xz");
  test::make_archive(archive, "tar.xz", {{.name = "big.bin", .data = big}, {.name = "after", .data = "end"}});
  ASSERT_TRUE(extract_archive(archive, "tar.xz", box.path("whole")));
  EXPECT_EQ(test::Sandbox::read(box.path("whole/big.bin")), big);
  EXPECT_EQ(test::Sandbox::read(box.path("whole/after")), "end");

  const std::string good = test::Sandbox::read(archive);
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  // The block's check ends right before the index, whose size the stream
  // footer (CRC32, backward size, flags, "YZ") gives: the data decodes, the
  // check after the tar end marker does not match.
  std::string bad_check = good;
  {
    const auto* footer = reinterpret_cast<const unsigned char*>(good.data() + good.size() - 12);
    const std::size_t backward = footer[4] | footer[5] << 8 | footer[6] << 16 | footer[7] << 24;
    const std::size_t index_start = good.size() - 12 - (backward + 1) * 4;
    bad_check[index_start - 1] = static_cast<char>(bad_check[index_start - 1] ^ 0x01);
  }
  const struct {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "tar: truncated xz data"},
      {"check", bad_check, "tar: damaged xz data"},
      {"flipped", flipped, "tar: damaged xz data"},
      {"not xz", std::string(4096, 'x'), "tar: the archive is not xz compressed"},
  };
  for (const auto& c : cases) {
    box.write("bad.tar.xz", c.bytes);
    auto r = extract_archive(box.path("bad.tar.xz"), "tar.xz", box.path(std::string("out-") + c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }

  test::make_archive(
      archive, "tar.xz",
      {{.name = "up", .type = ArchiveEntry::symlink, .link = "../.."}, {.name = "big.bin", .data = big}});
  auto r = extract_archive(archive, "tar.xz", box.path("early"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("tar: trying to unpack outside of destination path: ")) << r.error();
  EXPECT_FALSE(fs::exists(box.path("early/big.bin")));
}

// A hard link to a dangling link makes a second link with the same target
// elsewhere, where it names something else: "a/b/l" names a/x, its hard
// link at the top names x two folders above the destination.
TEST(ExtractArchive, AHardLinkToALinkCannotLeadOut) {
  test::Sandbox box(false);
  const auto archive = box.path("a.tar.xz");
  test::make_archive(archive, "tar.xz",
                     {{.name = "a/b/l", .type = ArchiveEntry::symlink, .link = "../../x"},
                      {.name = "h", .type = ArchiveEntry::hardlink, .link = "a/b/l"}});
  auto r = extract_archive(archive, "tar.xz", box.path("out/server"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "tar: trying to unpack outside of destination path: " + box.path("out/server").string());
}

// Told to stop, an unpack does so within a block, not at the end of the
// entry: of 3 GiB of zeros, only the first blocks are written.
TEST(ExtractArchive, ACancelledUnpackStopsWithinABlock) {
  test::Sandbox box(false);
  constexpr std::uint64_t kSize = std::uint64_t{3} << 30;
  const auto archive = box.path("big.tar.xz");
  test::make_zeros_archive(archive, "big", kSize);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  UnpackControl control;
  control.cancel = cancel;
  auto done = std::async(std::launch::async,
                         [&] { return extract_archive(archive, "tar.xz", box.path("out"), &control); });
  const auto started = [&] {
    std::error_code ec;
    const auto size = fs::file_size(box.path("out/big"), ec);
    return !ec && size > 0;
  };
  ASSERT_TRUE(test::wait_for(started, std::chrono::seconds(30)));
  cancel->store(true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a cancelled unpack ends within a few seconds";
  const auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnpackCancelled);
  EXPECT_LT(control.written, kSize);
  EXPECT_LT(fs::file_size(box.path("out/big")), kSize);
  EXPECT_FALSE(control.out_of_space);
}

TEST(ExtractArchive, OtherFormatsAndMissingArchives) {
  test::Sandbox box(false);
  EXPECT_EQ(extract_archive(box.path("a.tgz"), "tar.gz", box.path("out")).error(),
            "unsupported archive format tar.gz");
  auto r = extract_archive(box.path("missing.tar.xz"), "tar.xz", box.path("out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace hostdesk::jellyfin::installer
