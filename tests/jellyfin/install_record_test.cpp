// The install record and the folder searches: what counts as the current
// install, the file's exact form, and the breadth-first rules.
#include "jellyfin/install_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/endpoints.h"
#include "support/as_nobody.h"
#include "support/sandbox.h"

namespace hostdesk::jellyfin::installer {
namespace {

namespace fs = std::filesystem;

// Only the manifest text is set, built from the same embedded manifest and download base the
// program has, so the version these tests accept as current follows the built-in pin. The literal
// "12.1" in the records below has to change together with that pin.
InstallerConfig test_config() {
  InstallerConfig c;
  c.manifest_text = embedded_manifest_text(config::kJellyfinDownloadBase);
  return c;
}

TEST(JellyfinManifest, TheBuiltInTextPinsTwelveOneWithTheLinuxArchives) {
  auto m = parse_manifest(embedded_manifest_text("https://dl.test"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->jellyfin, "12.1");
  EXPECT_EQ(m->ffmpeg, "8.1.3-1");
  EXPECT_EQ(platform_key(), "linux-x86_64");
  const auto* e = m->entry("linux-x86_64");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->server.url,
            "https://dl.test/files/server/linux/stable/v12.1/amd64/jellyfin_12.1-amd64.tar.xz");
  EXPECT_EQ(e->server.size, 88731316u);
  ASSERT_TRUE(e->ffmpeg);
  EXPECT_EQ(e->ffmpeg->sha256, "b86dc023c64a5a9a410e6e3a938a970460214fae78f31c1553c9f88f1c289b6a");
  // The Windows entry has no separate ffmpeg download; it names a file expected inside the server
  // archive instead.
  ASSERT_NE(m->entry("windows-x86_64"), nullptr);
  EXPECT_FALSE(m->entry("windows-x86_64")->ffmpeg);
  EXPECT_EQ(m->entry("windows-x86_64")->bundled_ffmpeg, "ffmpeg.exe");
  EXPECT_EQ(m->platforms.size(), 6u);
}

// Members initialise in declaration order, so box must stay first: exe and web are built from it.
// exe is a real file from the start, while web is only a path until SetUp creates the folder.
class InstalledRecord : public ::testing::Test {
 protected:
  test::Sandbox box{false};
  InstallerConfig cfg = test_config();
  fs::path dir = box.path("jellyfin");
  fs::path exe = box.write("jellyfin/install/12.1/server/jellyfin", "x");
  fs::path web = box.path("jellyfin/install/12.1/server/jellyfin-web");
  void SetUp() override { fs::create_directories(web); }
  // Joins the text without escaping, so the paths must hold no quotes or backslashes. The tail
  // goes in raw before the closing brace, which lets a case drop the ffmpeg key, add keys or
  // repeat one.
  std::string record(const std::string& version, const std::string& exe_path, const std::string& web_path,
                     const std::string& tail = R"(, "ffmpeg": null)") {
    return R"({"version": ")" + version + R"(", "ffmpegVersion": "8.1.3-1", "exe": ")" + exe_path +
           R"(", "web": ")" + web_path + "\"" + tail + "}";
  }
};

TEST_F(InstalledRecord, OnlyARecordOfThePinnedVersionWithItsFilesCounts) {
  struct Case {
    std::string name;
    std::string text;
    bool current;
  };
  // Each rejected row breaks one rule: another version, an exe that is not a file, a web that is
  // not a folder, a missing web, a repeated key even with equal values, or broken JSON. ffmpeg is
  // looser: the key may be absent, and the test never creates the "/x/ffmpeg" it names.
  const Case cases[] = {
      {"pinned", record("12.1", exe, web), true},
      {"older", record("12.0", exe, web), false},
      {"exe is a folder", record("12.1", web, web), false},
      {"web is a file", record("12.1", exe, exe), false},
      {"no ffmpeg key", record("12.1", exe, web, ""), true},
      {"extra key", record("12.1", exe, web, R"(, "ffmpeg": "/x/ffmpeg", "note": 1)"), true},
      {"no web", R"({"version": "12.1", "ffmpegVersion": "8.1.3-1", "exe": ")" + exe.string() + "\"}", false},
      {"repeated key", record("12.1", exe, web, R"(, "ffmpeg": null, "ffmpeg": null)"), false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    box.write("jellyfin/installed.json", c.text);
    EXPECT_EQ(load_installed(dir, cfg).has_value(), c.current) << c.name;
  }
  fs::remove(dir / "installed.json");
  EXPECT_FALSE(load_installed(dir, cfg));
}

TEST_F(InstalledRecord, TheFileIsPrettyJsonInKeyOrderAndRejectsNonUtf8Paths) {
  Installed rec{"12.1", "8.1.3-1", exe, web, std::nullopt};
  ASSERT_TRUE(save_installed(dir, rec));
  const std::string text = test::Sandbox::read(dir / "installed.json");
  // The comparison is byte for byte: two-space indent, an absent ffmpeg written as null, and no
  // newline at the end.
  EXPECT_EQ(text, "{\n  \"version\": \"12.1\",\n  \"ffmpegVersion\": \"8.1.3-1\",\n  \"exe\": \"" +
                      exe.string() + "\",\n  \"web\": \"" + web.string() + "\",\n  \"ffmpeg\": null\n}");
  EXPECT_EQ(load_installed(dir, cfg), rec);
  // The byte 0xff never occurs in valid UTF-8, so this path cannot be written as JSON text and the
  // save has to report an error.
  rec.ffmpeg = fs::path("/bin/\xff");
  EXPECT_EQ(save_installed(dir, rec).error(), kInvalidUtf8Path);
}

TEST(JellyfinFindFile, TheShallowestMatchWinsThenTheFirstFolderByName) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  // In the second row b/jellyfin wins although "a" sorts before "b", because a/x/jellyfin lies one
  // level deeper; names decide only between matches at the same depth.
  const Case cases[] = {
      {{"a/jellyfin", "b/c/jellyfin"}, "a/jellyfin"},
      {{"b/jellyfin", "a/x/jellyfin"}, "b/jellyfin"},
      {{"jellyfin/jellyfin"}, "jellyfin/jellyfin"},  // the folder is searched, never returned
      {{"B/jellyfin", "a/jellyfin"}, "B/jellyfin"},  // byte order: capitals first
  };
  for (const auto& c : cases) {
    test::Sandbox box(false);
    for (const auto& f : c.files) box.write("root/" + f, "x");
    auto found = find_file(box.path("root"), "jellyfin");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, box.path("root/" + c.want));
  }
}

// The link makes root/a/loop lead back to root, so a walk that did not remember visited folders
// would go round through a/loop/a/loop. The file added afterwards shows that the search still
// moves on to the siblings after the loop.
TEST(JellyfinFindFile, LinksBackUpAreWalkedOnce) {
  test::Sandbox box(false);
  fs::create_directories(box.path("root/a"));
  fs::create_directory_symlink(box.path("root"), box.path("root/a/loop"));
  EXPECT_FALSE(find_file(box.path("root"), "jellyfin"));
  EXPECT_FALSE(find_web_dir(box.path("root")));
  box.write("root/z/deep/jellyfin", "x");
  EXPECT_EQ(find_file(box.path("root"), "jellyfin"), box.path("root/z/deep/jellyfin"));
}

// Run as nobody (root lists every folder): a folder listed before the match
// that cannot be listed ends both searches with nothing; one that would only
// be listed after the match is never reached.
TEST(JellyfinSearches, AFolderThatCannotBeListedYieldsNothing) {
  test::Sandbox box(false);
  box.write("root/b/jellyfin", "x");
  box.write("root/b/c/jellyfin-web/index.html", "<html>");  // below the level of "a"
  fs::create_directories(box.path("root/a"));
  box.write("late/a/jellyfin", "x");
  fs::create_directories(box.path("late/z"));
  // Ownership changes first, while the whole tree is still open; the two folders are then closed
  // even to their new owner.
  test::give_to_nobody(box.root());
  fs::permissions(box.path("root/a"), fs::perms::none);
  fs::permissions(box.path("late/z"), fs::perms::none);
  const auto seen = test::run_as_nobody([&] {
    // For "root", folder "a" is listed before "b", so its failure hides both matches. For "late",
    // the match in "a" ends the search before "z" is opened.
    return fmt::format("{} {} {}", find_file(box.path("root"), "jellyfin").has_value(),
                       find_web_dir(box.path("root")).has_value(),
                       find_file(box.path("late"), "jellyfin").value_or("none").string());
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, fmt::format("false false {}", box.path("late/a/jellyfin").string()));
}

// The outer jellyfin-web lacks index.html, so its name alone does not make it a match, yet it is
// still searched and the inner one is returned.
TEST(JellyfinFindWebDir, NeedsIndexHtmlAndSearchesOnInside) {
  test::Sandbox box(false);
  fs::create_directories(box.path("root/x/jellyfin-web"));
  box.write("root/x/jellyfin-web/jellyfin-web/index.html", "<html>");
  EXPECT_EQ(find_web_dir(box.path("root")), box.path("root/x/jellyfin-web/jellyfin-web"));
}

TEST(JellyfinPackagedCopy, IsFoundBesideTheExecutableAndUsedInsideASnap) {
  test::Sandbox box(false);
  box.write("app/lib/corvanithhostdesk/jellyfin/jellyfin/jellyfin", "x");
  box.write("app/lib/corvanithhostdesk/jellyfin/jellyfin/jellyfin-web/index.html", "<html>");
  box.write("app/lib/corvanithhostdesk/jellyfin/ffmpeg/ffmpeg", "x");
  auto cfg = test_config();
  // The packaged copy is located from the executable's path: app/bin/corvanithhostdesk leads to
  // app/lib/corvanithhostdesk/jellyfin.
  cfg.executable = box.path("app/bin/corvanithhostdesk");
  cfg.managed_by = "snap";
  box.write("jellyfin/installed.json", "{}");  // never read inside a snap
  auto rec = load_installed(box.path("jellyfin"), cfg);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->exe, box.path("app/lib/corvanithhostdesk/jellyfin/jellyfin/jellyfin"));
  EXPECT_EQ(rec->web, box.path("app/lib/corvanithhostdesk/jellyfin/jellyfin/jellyfin-web"));
  EXPECT_EQ(rec->ffmpeg, box.path("app/lib/corvanithhostdesk/jellyfin/ffmpeg/ffmpeg"));
  // None of the packaged files made here states a version, so the record takes it from the
  // manifest.
  EXPECT_EQ(rec->version, "12.1");

  // The copy under app still exists in this sandbox, but it does not lie beside this executable,
  // so the result is empty.
  auto empty = test_config();
  empty.executable = box.path("elsewhere/bin/corvanithhostdesk");
  empty.managed_by = "snap";
  EXPECT_FALSE(load_installed(box.path("jellyfin"), empty));
}

}  // namespace
}  // namespace hostdesk::jellyfin::installer
