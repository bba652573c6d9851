// What a short run of the real program leaves in the user's home: its own
// config and data folders, owner-only, and nothing of the web view's (no
// storage, HSTS list or caches under the XDG folders), whether its folders
// are the XDG ones or CORVANITHHOSTDESK_HOME's.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/desktop_session.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every path below `root`, relative to it, with its mode; folders end in "/".
std::vector<std::pair<std::string, unsigned>> tree(const fs::path& root) {
  std::vector<std::pair<std::string, unsigned>> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string rel = fs::relative(it->path(), root).string();
    if (S_ISDIR(st.st_mode)) rel += "/";
    out.emplace_back(rel, st.st_mode & 07777);
  }
  return out;
}

bool starts_with_any(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

TEST(AppFiles, AShortRunWritesOnlyInTheProgramsOwnFolders) {
  struct Case {
    const char* name;
    bool own_home;
    // Below the session's root: where the program's folders are.
    std::vector<std::string> program_folders;
  };
  const std::vector<Case> cases{
      {"CORVANITHHOSTDESK_HOME set", true, {"app/config/", "app/data/"}},
      {"the XDG folders", false, {"home/.config/corvanithhostdesk/", "home/.local/share/corvanithhostdesk/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const fs::path root = session.box().root();
    const fs::path log = session.box().path("stderr.log");
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);

    // What the session itself wrote (the test opener, the mime list).
    std::set<std::string> before;
    for (const char* top : {"home", "run", "app"})
      for (const auto& [rel, mode] : tree(root / top)) before.insert(std::string(top) + "/" + rel);

    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" 2>>\"$ERR_FILE\"", HOSTDESK_EXE_PATH};
    if (!c.own_home) argv.insert(argv.begin(), {"env", "-u", "CORVANITHHOSTDESK_HOME"});
    // Shown, so that the web view loads and runs the interface.
    Child app = session.spawn(argv, {{"ERR_FILE", log.string()}});
    ASSERT_TRUE(
        wait_for([&] { return Sandbox::read(log).find("the page is ready") != std::string::npos; }, 90s))
        << Sandbox::read(log);
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(root / c.program_folders[0] / "syncplay-devices.json"); }, 30s));
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait(40s), 0) << Sandbox::read(log);

    // Allowed outside the program's folders: the XDG base folders that hold
    // them, the tray and window icons in the runtime folder, the caches
    // libraries keep for themselves (Mesa's shaders, fontconfig; dconf's and
    // the accessibility bus's runtime files), and what the session's secret
    // service keeps.
    std::vector<std::string> allowed = c.program_folders;
    allowed.insert(
        allowed.end(),
        {"run/corvanithhostdesk/", "home/.cache/mesa_shader_cache", "home/.cache/fontconfig",
         "home/.cache/keyring-", "home/.local/share/keyrings/", "run/keyring/", "run/dconf/", "run/at-spi/"});
    const std::set<std::string> bases{"home/.cache/", "home/.config/", "home/.local/", "home/.local/share/",
                                      "app/"};
    std::vector<std::string> written;
    for (const char* top : {"home", "run", "app"}) {
      for (const auto& [rel, mode] : tree(root / top)) {
        const std::string path = std::string(top) + "/" + rel;
        if (before.contains(path)) continue;
        written.push_back(path);
        const bool is_folder = path.ends_with('/');
        EXPECT_TRUE((is_folder && bases.contains(path)) || starts_with_any(path, allowed))
            << "written outside the program's folders: " << path;
        const bool own =
            starts_with_any(path, c.program_folders) || path.starts_with("run/corvanithhostdesk/");
        if (is_folder && own) {
          EXPECT_EQ(mode, 0700u) << path;
        }
      }
    }
    EXPECT_FALSE(written.empty());
  }
}

}  // namespace
}  // namespace hostdesk::test
