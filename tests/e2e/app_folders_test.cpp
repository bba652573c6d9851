// The real program and its folders: one running copy per set of folders, also
// when a second copy cannot reach the first through the session bus, and a
// settings file the program cannot read is never written over.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "support/as_nobody.h"
#include "support/desktop_session.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A refused copy must print this on standard error with the line ending right after it; a copy
// that hands over must not print it at all.
constexpr const char* kAlreadyRunning = "CorvanithHostdesk is already running with these folders";

// Content and modification time of every file below `dir`.
std::map<std::string, std::pair<std::string, std::int64_t>> files_below(const fs::path& dir) {
  // Two snapshots compare with ==. An added or removed file changes the keys, and a rewrite with
  // the same bytes still shows in the modification time.
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // Whole nanoseconds: 5 s and 20 ns become 5000000020, so changes within one second can still
    // be told apart.
    out[fs::relative(e.path(), dir).string()] = {Sandbox::read(e.path()),
                                                 st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// An flock lock belongs to one opening of the file, so this fresh descriptor conflicts with a lock
// the program holds. A missing file counts as not held, and without O_CREAT the probe does not
// create it. If the probe gets the lock, closing the descriptor gives it back.
bool lock_held(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The program with its standard error appended to `log`.
std::vector<std::string> program(const fs::path& log, const std::vector<std::string>& wrap = {}) {
  // The shell takes the log path as $0 and the rest as "$@", so a wrapper such as
  // `dbus-run-session --` lands before the executable and --minimized after it. Because of exec no
  // shell stays in between, and without a wrapper the child's pid is the program's, which the
  // SIGTERM calls rely on.
  std::vector<std::string> argv{"sh", "-c", "exec \"$@\" --minimized 2>>\"$0\"", log.string()};
  argv.insert(argv.end(), wrap.begin(), wrap.end());
  argv.push_back(HOSTDESK_EXE_PATH);
  return argv;
}

TEST(AppFolders, ASecondCopyThatCannotHandOverStopsWithoutTouchingAFile) {
  DesktopSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  const fs::path home = session.box().path("app");
  const fs::path first_log = session.box().path("first.log");
  Child first = session.spawn(program(first_log));
  // The snapshot below is the yardstick for every later copy, so it is taken only once the first
  // copy has written this file.
  ASSERT_TRUE(wait_for([&] { return fs::exists(home / "config/syncplay-devices.json"); }, 60s))
      << Sandbox::read(first_log);
  ASSERT_TRUE(lock_held(home / "config/instance.lock"));
  const auto before = files_below(home / "config");

  // Nothing is created at this path, so connecting to a bus there fails.
  const fs::path no_bus = session.box().path("no-bus");
  struct Case {
    const char* name;
    std::vector<std::string> wrap;
    std::map<std::string, std::string> env;
  };
  // The first row has no reachable bus; the second has a working one on which the first copy is
  // not present. Either way only the folders can reveal the first copy.
  const std::vector<Case> cases{
      {"no session bus", {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + no_bus.string()}}},
      {"a session bus of its own", {"dbus-run-session", "--"}, {}},
  };
  for (const auto& c : cases) {
    const fs::path log = session.box().path(std::string(c.name) + ".log");
    Child second = session.spawn(program(log, c.wrap), c.env);
    // dbus-run-session ends with the exit code of the program it ran, so both rows expect the same
    // 1.
    EXPECT_EQ(second.wait(60s), 1) << c.name << ": " << Sandbox::read(log);
    EXPECT_NE(Sandbox::read(log).find(std::string(kAlreadyRunning) + "\n"), std::string::npos)
        << c.name << ": " << Sandbox::read(log);
    EXPECT_EQ(files_below(home / "config"), before) << c.name;
    EXPECT_TRUE(glib_criticals(log).empty()) << Sandbox::read(log);
  }
  // On the same bus a second launch hands over and ends as before.
  const fs::path same_log = session.box().path("same-bus.log");
  Child same = session.spawn(program(same_log));
  EXPECT_EQ(same.wait(60s), 0) << Sandbox::read(same_log);
  EXPECT_EQ(Sandbox::read(same_log).find(kAlreadyRunning), std::string::npos);
  EXPECT_TRUE(first.running());
  EXPECT_EQ(files_below(home / "config"), before);

  // Once the first copy has ended, a copy without a bus is the running one.
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait(40s), 0);
  // Checked after the wait, because the kernel drops the lock once the last descriptor for it is
  // closed.
  EXPECT_FALSE(lock_held(home / "config/instance.lock"));
  const fs::path later_log = session.box().path("later.log");
  Child later =
      session.spawn(program(later_log), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + no_bus.string()}});
  // The lock is the sign to wait for here: syncplay-devices.json is already there from the first
  // copy.
  EXPECT_TRUE(wait_for([&] { return lock_held(home / "config/instance.lock"); }, 60s))
      << Sandbox::read(later_log);
  ASSERT_EQ(::kill(later.pid(), SIGTERM), 0);
  EXPECT_EQ(later.wait(40s), 0) << Sandbox::read(later_log);
  for (const auto& log : {first_log, later_log})
    EXPECT_TRUE(glib_criticals(log).empty()) << Sandbox::read(log);
}

// Needs root, for the change of owner and of user. The program itself must not run as root, which
// could read the file whatever its mode.
TEST(AppFolders, ASettingsFileTheUserCannotReadIsNeverWrittenOver) {
  DesktopSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  const Sandbox& box = session.box();
  const fs::path home = box.path("app");
  // Voice is on here and the run passes --no-voice, which gives the program a change it would want
  // to save.
  const std::string mine =
      "{\n  \"syncplay\": {\n    \"motd\": \"the user's own\",\n    \"voice\": true\n  }\n}";
  const fs::path file = box.write("app/config/settings.json", mine);
  fs::create_directories(home / "data");
  // The program runs as nobody, in folders of its own; the settings file
  // stays root's and owner-only, so it cannot be read.
  for (const char* d : {"nobody/home", "nobody/cache", "nobody/share", "nobody/config", "nobody/run"}) {
    fs::create_directories(box.path(d));
  }
  const auto env = session.env();
  const fs::path xauth = box.path("nobody/xauthority");
  fs::copy_file(env.at("XAUTHORITY"), xauth);
  ::chmod(box.root().c_str(), 0755);
  give_to_nobody(box.path("nobody"));
  give_to_nobody(home);
  ::chmod(box.path("nobody/run").c_str(), 0700);
  // Comes after the folders are handed over, so that root's ownership is the last one set on this
  // file.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  const fs::path log = box.path("nobody.log");
  // The shell opens the log while still root, so it can lie outside nobody's folders. Both execs
  // keep the pid, so SIGTERM reaches the program.
  Child app = session.spawn(
      {"sh", "-c",
       "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\" --minimized --no-voice 2>>\"$0\"",
       log.string(), HOSTDESK_EXE_PATH},
      {{"HOME", box.path("nobody/home").string()},
       {"XDG_CACHE_HOME", box.path("nobody/cache").string()},
       {"XDG_DATA_HOME", box.path("nobody/share").string()},
       {"XDG_CONFIG_HOME", box.path("nobody/config").string()},
       {"XDG_RUNTIME_DIR", box.path("nobody/run").string()},
       {"XAUTHORITY", xauth.string()},
       // Root's session bus does not take nobody; no bus at all keeps it quick.
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + box.path("no-bus").string()}});
  ASSERT_TRUE(wait_for([&] { return fs::exists(home / "config/syncplay-devices.json"); }, 60s))
      << Sandbox::read(log);
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait(40s), 0) << Sandbox::read(log);

  const std::string out = Sandbox::read(log);
  EXPECT_NE(out.find("settings file could not be read, using defaults"), std::string::npos) << out;
  EXPECT_NE(out.find("could not save the voice switch"), std::string::npos) << out;
  EXPECT_NE(out.find("not saving the settings: " + file.string() + " could not be read at start-up"),
            std::string::npos)
      << out;
  EXPECT_EQ(Sandbox::read(file), mine);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Someone who may write to the folder can replace a file they cannot open. A replacement made by
  // the program would belong to nobody, even with equal content.
  EXPECT_EQ(st.st_uid, 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home / "config")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact list also rules out a temporary or backup file left beside the settings.
  EXPECT_EQ(names, (std::vector<std::string>{"instance.lock", "settings.json", "syncplay-devices.json"}));
  EXPECT_TRUE(glib_criticals(log).empty()) << out;
}

}  // namespace
}  // namespace hostdesk::test
