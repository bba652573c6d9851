// Unpacking tar.xz and zip archives made at test time: names, modes, links,
// and the faults that must not write outside the destination.
#include "jellyfin/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/archive_maker.h"
#include "support/sandbox.h"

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
