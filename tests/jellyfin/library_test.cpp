// Item mapping from a fixture table of Jellyfin replies, and the test that
// decides whether a library is empty, on scratch folder trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "jellyfin/browse.h"
#include "jellyfin/libraries.h"
#include "platform/json.h"
#include "support/as_nobody.h"
#include "support/sandbox.h"

namespace hostdesk::jellyfin::library {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

// Each fixture row pairs an item as Jellyfin sends it with the JSON wanted from it; a null "want"
// means map_item must refuse the item. The size check keeps a fixture that was cut short from
// passing with hardly anything tested.
TEST(JellyfinMapItem, MapsTheFixtureTable) {
  std::ifstream in(std::string(HOSTDESK_TEST_DATA_DIR) + "/jellyfin/map_item_cases.json");
  const Json cases = Json::parse(in);
  ASSERT_GT(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto mapped = map_item(c["item"]);
    if (c["want"].is_null()) {
      EXPECT_FALSE(mapped);
      continue;
    }
    ASSERT_TRUE(mapped);
    // Dumping the mapped item and parsing it again compares JSON values, so the spacing of the
    // dump can't fail a row.
    EXPECT_EQ(Json::parse(platform::json::dump(item_json(*mapped))), c["want"]);
  }
}

TEST(JellyfinMapItem, ChecksIdsAndKinds) {
  for (const char* ok : {"01234567", "ABCDEF-0123456789abcdef", "--------"}) EXPECT_TRUE(check_item_id(ok)) << ok;
  // Lengths 7 and 65 lie just outside the accepted 8 to 64; the other three have a good length but
  // hold one character that is neither a hex digit nor a hyphen.
  for (std::string bad : {std::string(7, 'a'), std::string(65, 'a'), std::string("aaaaaaag"), std::string("aaaa/aaaa"),
                          std::string("aaaa aaaa")}) {
    auto r = check_item_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "That isn't a Jellyfin item");
  }
  EXPECT_TRUE(check_item_id(std::string(64, 'F')));
  EXPECT_EQ(parse_image_kind("Thumb"), ImageKind::thumb);
  // Kind names are matched with their letter case, so only "Thumb" is accepted here.
  EXPECT_FALSE(parse_image_kind("thumb"));
  // The length 3 is given because the data starts with a NUL, which would otherwise end the
  // string. Bytes must come out unsigned: 0xFF as 255, not -1.
  EXPECT_EQ(artwork_json({"image/png", std::string("\x00\x7f\xff", 3)}), R"({"contentType":"image/png","data":[0,127,255]})");
}

class LibraryEmptiness : public ::testing::Test {
 protected:
  fs::path dir(const std::string& rel) {
    const auto p = box.path(rel);
    fs::create_directories(p);
    return p;
  }
  // Parent folders come first, because an ofstream doesn't create them and would silently write
  // nothing.
  void file(const std::string& rel) {
    fs::create_directories(box.path(rel).parent_path());
    std::ofstream(box.path(rel)) << "x";
  }
  // The two nullopt fields play no part here; the tests vary only the name and the locations.
  JellyfinLibrary lib(std::string name, std::vector<std::string> locations) {
    return {std::move(name), std::nullopt, std::move(locations), std::nullopt};
  }
  test::Sandbox box{false};
};

// Clutter files sit at several depths and in unusual letter case, so ignoring them has to work all
// the way down and without regard to case.
TEST_F(LibraryEmptiness, OnlyAVerifiablyEmptyLibraryMayGo) {
  dir("clutter/sub/deeper");
  file("clutter/THUMBS.DB");
  file("clutter/sub/.DS_Store");
  file("clutter/sub/deeper/Desktop.INI");
  file("clutter/.directory");
  file("notes/notes.txt");
  dir("empty");
  file("video/a.mkv");
  file("plain-file");
  dir("links/target");
  dir("links/inside");
  // The link's target is an empty folder, so what keeps this library is the link itself and not
  // anything behind it.
  fs::create_directory_symlink(box.path("links/target"), box.path("links/inside/link"));
  fs::create_directory_symlink(box.path("empty"), box.path("linked-location"));
  const std::string root = box.root().string() + "/";
  struct Case {
    const char* name;
    JellyfinLibrary library;
    bool empty;
  };
  // Anything that can't be checked counts as not empty: a missing folder, a file in place of a
  // folder, a blank name. No locations, or only blank ones, count as empty. Padding around a
  // location is trimmed before the folder is looked up.
  const Case cases[] = {
      {"clutter only, name padded", lib("  TV  ", {"  " + root + "clutter "}), true},
      {"one text file", lib("Docs", {root + "notes"}), false},
      {"one empty, one with a video", lib("Mixed", {root + "empty", root + "video"}), false},
      {"no folders at all", lib("Bare", {}), true},
      {"blank locations only", lib("Blank", {"  ", ""}), true},
      {"blank name", lib("   ", {root + "empty"}), false},
      {"a missing folder keeps it", lib("Unplugged", {root + "missing"}), false},
      {"a location that is a file", lib("File", {root + "plain-file"}), false},
      {"a symbolic link inside counts", lib("Links", {root + "links"}), false},
      {"a location that is a link to a folder is followed", lib("Linked", {root + "linked-location"}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(library_is_empty(c.library), c.empty) << c.name;
}

TEST_F(LibraryEmptiness, AFolderThatCannotBeReadKeepsTheLibrary) {
  dir("locked/sub");
  test::give_to_nobody(box.root());
  // This comes after give_to_nobody so that locked/sub ends up owned by root with mode 0700. The
  // unprivileged run can then list "locked" but not the folder inside it. Changing the owner needs
  // the test to run as root.
  ASSERT_EQ(::chown(box.path("locked/sub").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(box.path("locked/sub").c_str(), 0700), 0);
  const auto seen = test::run_as_nobody([&] {
    // The outer call meets the unreadable folder during its walk, the inner one is given it as the
    // location. Both must answer false, hence "00" below.
    const bool outer = library_is_empty(lib("Locked", {box.path("locked").string()}));
    const bool inner = library_is_empty(lib("Locked", {box.path("locked/sub").string()}));
    return std::string(outer ? "1" : "0") + (inner ? "1" : "0");
  });
  ASSERT_TRUE(seen) << "could not drop privileges";
  EXPECT_EQ(*seen, "00");
}

TEST_F(LibraryEmptiness, DeepTreesAreWalkedWithoutRecursion) {
  std::string rel = "deep";
  // 300 levels of "/d" add 600 characters, deep enough to strain a recursive walk yet well within
  // Linux's path length limit. The movie added at the very bottom must turn the answer around,
  // which shows that the walk gets there.
  for (int i = 0; i < 300; ++i) rel += "/d";
  dir(rel);
  EXPECT_TRUE(walk_media(box.path("deep")));
  file(rel + "/movie.mkv");
  EXPECT_FALSE(walk_media(box.path("deep")));
}

}  // namespace
}  // namespace hostdesk::jellyfin::library
