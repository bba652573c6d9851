// network.xml: a fresh file, a file Jellyfin wrote (merged against a golden
// file), the known-proxies rules, unusable files kept aside, and no write
// when nothing changes.
#include "jellyfin/netconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/sandbox.h"

namespace hostdesk::jellyfin::netconfig {
namespace {

namespace fs = std::filesystem;

std::string golden(const std::string& name) {
  return test::Sandbox::read(fs::path(HOSTDESK_TEST_DATA_DIR) / "jellyfin" / name);
}

// Tells whether a write took place: a rewrite renames a new file into place, which changes the
// inode, while a skipped write leaves it alone. A missing file gives 0, because st starts out
// zeroed.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Finds the copies set aside, whose names start with "network.xml.corrupt-". They come in the
// folder's own order, which isn't sorted.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("network.xml.corrupt-")) out.push_back(e.path());
  return out;
}

TEST(JellyfinNetconfig, AFreshFileHoldsTheManagedElementsAndTheLocalProxy) {
  test::Sandbox box(false);
  platform::ManualClock clock;
  const auto dir = box.path("jellyfin/config");
  ASSERT_TRUE(write_network_config(dir, 8096, 8920, clock));
  EXPECT_EQ(test::Sandbox::read(dir / "network.xml"), golden("network_fresh.xml"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "network.xml").c_str(), &st), 0);
  // The mask removes the file type bits; what remains must let only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same ports again: the file is left as it is.
  const auto before = inode(dir / "network.xml");
  ASSERT_TRUE(write_network_config(dir, 8096, 8920, clock));
  EXPECT_EQ(inode(dir / "network.xml"), before);
  // Other ports: rewritten.
  ASSERT_TRUE(write_network_config(dir, 9000, 9001, clock));
  EXPECT_NE(test::Sandbox::read(dir / "network.xml").find("<InternalHttpPort>9000</InternalHttpPort>"),
            std::string::npos);
}

TEST(JellyfinNetconfig, AFileJellyfinWroteKeepsItsOwnElementsInPlace) {
  test::Sandbox box(false);
  platform::ManualClock clock;
  const auto dir = box.path("config");
  // With a byte order mark and Jellyfin's own indentation.
  box.write("config/network.xml", "\xEF\xBB\xBF" + golden("network_old_jellyfin.xml"));
  // The three bytes of the byte order mark must not make the file count as unusable, which the
  // empty list of set-aside copies confirms below.
  ASSERT_TRUE(write_network_config(dir, 8100, 8921, clock));
  EXPECT_EQ(test::Sandbox::read(dir / "network.xml"), golden("network_merged.xml"));
  EXPECT_TRUE(corrupt_copies(dir).empty());
  const auto before = inode(dir / "network.xml");
  // The merged file is now the input. Reading it back must lead to the same text, or the inode
  // would change.
  ASSERT_TRUE(write_network_config(dir, 8100, 8921, clock));
  EXPECT_EQ(inode(dir / "network.xml"), before);
}

TEST(JellyfinNetconfig, KnownProxiesAreTrimmedAndTheLocalProxyComesOnce) {
  struct Case {
    std::string xml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"<KnownProxies><string> 10.0.0.2 </string><string>127.0.0.1</string></KnownProxies>",
       {"10.0.0.2", "127.0.0.1"}},
      {"<KnownProxies><string>10.0.0.2</string></KnownProxies>", {"10.0.0.2", "127.0.0.1"}},
      {"<KnownProxies><string>  </string><x><string>a&amp;b</string></x></KnownProxies>",
       {"a&b", "127.0.0.1"}},
      {"<KnownProxies>top<string>b</string></KnownProxies>", {"top", "b", "127.0.0.1"}},
      {"<KnownProxies/>", {"127.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_existing(c.xml), c.want) << c.xml;
  // Writing is the reverse of reading: the plain value "a<b" is escaped again on its way into the
  // block.
  EXPECT_EQ(
      known_proxies_block({"a<b", "127.0.0.1"}),
      "  <KnownProxies>\n    <string>a&lt;b</string>\n    <string>127.0.0.1</string>\n  </KnownProxies>");
}

TEST(JellyfinNetconfig, EscapingLeavesTheApostrophe) {
  // Each ampersand is escaped, even one that already starts an entity, so "&amp;" becomes
  // "&amp;amp;". The input is therefore plain text, never XML that has been escaped before.
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f&amp;)"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
}

TEST(JellyfinNetconfig, RepeatedAndMovedManagedElementsKeepTheirPlaces) {
  // Holds what trips a simple scanner: a managed element given twice, a prefixed element with a
  // ">" inside a quoted attribute, and a comment within an element's content.
  const std::string old =
      "<NetworkConfiguration><A>1</A><!-- c --><InternalHttpPort>1</InternalHttpPort>"
      "<InternalHttpPort>2</InternalHttpPort><j:B xmlns:j=\"u\" k='>'>x<!-- y "
      "--></j:B></NetworkConfiguration>";
  const auto r = render(std::string_view(old), 8096, 8920);
  ASSERT_TRUE(r.old_usable);
  // Both InternalHttpPort elements get the new port where they stand. The foreign element is
  // copied as written, with its inner comment, and the missing InternalHttpsPort follows the old
  // elements. The comment between elements is lost.
  const std::string body_start =
      "  <A>1</A>\n  <InternalHttpPort>8096</InternalHttpPort>\n  <InternalHttpPort>8096</InternalHttpPort>\n"
      "  <j:B xmlns:j=\"u\" k='>'>x<!-- y --></j:B>\n  <InternalHttpsPort>8920</InternalHttpsPort>\n";
  EXPECT_NE(r.text.find(body_start), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("<!-- c -->"), std::string::npos);
  // Rendering the result again must give the same text; otherwise the same ports would keep
  // producing a different file.
  EXPECT_EQ(render(std::string_view(r.text), 8096, 8920).text, r.text);
}

TEST(JellyfinNetconfig, AnUnusableFileIsKeptAsideAndReplacedByAFreshOne) {
  // In order: tags that don't match, another root element, a byte that never occurs in UTF-8, and
  // an empty file.
  const std::string cases[] = {
      "<NetworkConfiguration><Open></NetworkConfiguration>",
      "<ServerConfiguration><InternalHttpPort>1</InternalHttpPort></ServerConfiguration>",
      std::string("<NetworkConfiguration>\xff</NetworkConfiguration>"),
      "",
  };
  for (const auto& old : cases) {
    // A sandbox for each case, so that the one copy counted below can only come from this case.
    test::Sandbox box(false);
    platform::ManualClock clock;
    const auto dir = box.path("config");
    box.write("config/network.xml", old);
    ASSERT_TRUE(write_network_config(dir, 8096, 8920, clock));
    EXPECT_EQ(test::Sandbox::read(dir / "network.xml"), golden("network_fresh.xml"));
    const auto kept = corrupt_copies(dir);
    ASSERT_EQ(kept.size(), 1u) << old;
    // The copy must hold the old content byte for byte, so that nothing a user had set is lost.
    EXPECT_EQ(test::Sandbox::read(kept[0]), old);
  }
}

// The write's own text comes back; what stood in the way is left as it was
// and no temporary copy stays behind.
TEST(JellyfinNetconfig, AWriteFailureIsReportedAndChangesNothing) {
  // "spoil" puts the obstacle in place before the write, and "text" builds the expected error,
  // which depends on the sandbox's path. "text" is a plain function pointer, so its lambdas can't
  // capture anything.
  struct Case {
    const char* name;
    std::function<void(test::Sandbox&)> spoil;
    std::string (*text)(const fs::path& config);
  } cases[] = {
      {"a file where the config folder should be",
       [](test::Sandbox& box) { box.write("config", "a file where the folder should be"); },
       [](const fs::path& config) { return "create " + config.string() + ": Not a directory (os error 20)"; }},
      {"a folder where the file should be",
       [](test::Sandbox& box) { box.write("config/network.xml/Jellyfin's", "kept"); },
       [](const fs::path& config) {
         // Linux refuses to rename a file over a folder with error 21, so this case fails at the
         // last step, when the new text is already waiting to be moved into place.
         return "rename to " + (config / "network.xml").string() + ": Is a directory (os error 21)";
       }},
  };
  for (const auto& c : cases) {
    test::Sandbox box(false);
    platform::ManualClock clock;
    c.spoil(box);
    const auto config = box.path("config");
    auto r = write_network_config(config, 8096, 8920, clock);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text(config)) << c.name;
    // In the first case "config" is a file, so there is no folder to list.
    if (fs::is_directory(config)) {
      EXPECT_TRUE(corrupt_copies(config).empty()) << c.name;
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(config)) names.push_back(e.path().filename().string());
      // The folder in the way must be the only entry left, which rules out both a leftover
      // temporary file and a set-aside copy.
      EXPECT_EQ(names, std::vector<std::string>{"network.xml"}) << c.name;
      EXPECT_EQ(test::Sandbox::read(config / "network.xml/Jellyfin's"), "kept") << c.name;
    }
  }
}

}  // namespace
}  // namespace hostdesk::jellyfin::netconfig
