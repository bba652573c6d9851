// The Jellyfin process against the stand-in program: its command line,
// environment and working folder, its console lines as log events, its exit
// texts, and its end by SIGTERM, by SIGKILL after the grace period, by a
// dropped handle, and through the stop with and without a shutdown request.
#include "jellyfin/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>

#include "jellyfin/netconfig.h"
#include "logging/app_log.h"
#include "support/fake_jellyfin.h"
#include "support/fd_report.h"
#include "support/http_test_server.h"
#include "support/pebble_peer.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/wait_for.h"

namespace hostdesk::jellyfin::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(ProcessPieces, MarkerTable) {
  // The most severe marker wins wherever it stands in the line: ERR and FTL before WRN, WRN before
  // DBG and VRB. Markers match exactly, brackets and capitals included, and a line without one is
  // info.
  struct Case {
    std::string_view line;
    log::Level level;
  } cases[] = {
      {"[12:00:00] [ERR] [1] Main: boom", log::Level::error},
      {"[FTL] unhandled", log::Level::error},
      {"[WRN] then [ERR] in one line", log::Level::error},
      {"[ERR] then [WRN] in one line", log::Level::error},
      {"x [WRN] disk", log::Level::warn},
      {"[DBG] detail", log::Level::debug},
      {"[VRB] more detail", log::Level::debug},
      {"[WRN] and [DBG]", log::Level::warn},
      {"[INF] Startup complete", log::Level::info},
      {"no marker at all", log::Level::info},
      {"[err] lower case is no marker", log::Level::info},
      {"[ ERR ]", log::Level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(level_of(c.line), c.level) << c.line;
}

TEST(ProcessPieces, StatusTexts) {
  // These are raw wait statuses as Linux packs them: the exit code in the second byte (3 << 8 is
  // exit code 3), the signal number in the low seven bits, and 0x80 set when core was dumped.
  EXPECT_EQ(status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(status_text(0), "exit status: 0");
  EXPECT_EQ(status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(status_text(SIGTERM), "signal: 15 (SIGTERM)");
  EXPECT_EQ(status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(ProcessPieces, CommandLineWithAndWithoutFfmpeg) {
  // With no ffmpeg in the record the option is left out altogether, not passed with an empty
  // value.
  const JellyfinFolders f{"/j/data", "/j/config", "/j/cache", "/j/log"};
  installer::Installed rec{"12.1", "8.1.3-1", "/j/install/12.1/server/jellyfin/jellyfin",
                           "/j/install/12.1/server/jellyfin/jellyfin-web", std::nullopt};
  const std::vector<std::string> base = {"/j/install/12.1/server/jellyfin/jellyfin",
                                         "--datadir",
                                         "/j/data",
                                         "--configdir",
                                         "/j/config",
                                         "--cachedir",
                                         "/j/cache",
                                         "--logdir",
                                         "/j/log",
                                         "--webdir",
                                         "/j/install/12.1/server/jellyfin/jellyfin-web"};
  EXPECT_EQ(arguments(rec, f), base);
  rec.ffmpeg = "/j/install/12.1/ffmpeg/ffmpeg";
  auto with = base;
  with.insert(with.end(), {"--ffmpeg", "/j/install/12.1/ffmpeg/ffmpeg"});
  EXPECT_EQ(arguments(rec, f), with);
}

TEST(ProcessPieces, EnvironmentLeavesOutThisProgramsVariables) {
  std::vector<std::string> in = {"PATH=/usr/bin",
                                 "CORVANITHHOSTDESK_DUCKDNS_TOKEN=secret",
                                 "CORVANITHHOSTDESK_TEST_ENDPOINTS=/tmp/e.json",
                                 "CORVANITHHOSTDESK_=x",
                                 "DOTNET_CLI_TELEMETRY_OPTOUT=0",
                                 "XCORVANITHHOSTDESK_KEPT=1",
                                 "HOME=/root"};
  // Builds a block shaped like environ: pointers into the strings of "in", ended by a null
  // pointer. "in" must not change while "env" is in use.
  std::vector<char*> env;
  for (auto& s : in) env.push_back(s.data());
  env.push_back(nullptr);
  // Only names that begin with the prefix are left out, so XCORVANITHHOSTDESK_KEPT stays. The
  // inherited telemetry setting of 0 is replaced by a 1 at the end, so that the name doesn't
  // appear twice.
  EXPECT_EQ(environment(env.data()),
            (std::vector<std::string>{"PATH=/usr/bin", "XCORVANITHHOSTDESK_KEPT=1", "HOME=/root",
                                      "DOTNET_CLI_TELEMETRY_OPTOUT=1"}));
}

TEST(ProcessPieces, LinesAreCutAtLineFeeds) {
  std::vector<std::string> got;
  auto emit = [&](std::string_view l) { got.emplace_back(l); };
  std::string data = "one\r\ntwo\n\nthree";
  // Complete lines are taken out of the buffer and lose their carriage return; the unfinished
  // "three" stays there for the next read to complete. Empty lines are passed on here.
  take_lines(data, emit);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", ""}));
  EXPECT_EQ(data, "three");
  got.clear();
  // A line without an end is cut at kMaxLine, so a child that never writes a line feed can't make
  // the buffer grow without bound. The 10 characters left over remain in it.
  data = std::string(kMaxLine + 10, 'x');
  take_lines(data, emit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), kMaxLine);
  EXPECT_EQ(data.size(), 10u);
}

class JellyfinProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is shared by the whole test program; lines of an earlier test would satisfy
    // listening() and logged().
    logging::app_log().clear();
    fs::create_directories(box.path("jf"));
    ASSERT_TRUE(create_folders(dirs));
    // The command line carries no port, so the child learns it from network.xml in the config
    // folder. The file has to exist before the spawn.
    ASSERT_TRUE(netconfig::write_network_config(dirs.config, port, test::free_loopback_port(), clock));
  }

  // Writes the modes, spawns the child and returns once its log shows that it listens, so a test's
  // signal or request meets a child that is up. A failed spawn gives null with the failure
  // recorded, which is why callers assert the result first.
  std::shared_ptr<Process> start(const json& modes = json::object()) {
    test::configure_fake_jellyfin(dirs.config, modes);
    auto p = Process::spawn(rec, dirs, io.executor());
    EXPECT_TRUE(p) << (p ? "" : p.error());
    if (!p) return nullptr;
    EXPECT_TRUE(test::wait_for([&] { return listening(); })) << "the stand-in did not listen";
    return *p;
  }
  bool listening() const {
    for (const auto& e : logging::app_log().snapshot())
      if (e.target == kServerTarget && e.message.find("Kestrel is listening") != std::string::npos)
        return true;
    return false;
  }
  // Returns the first entry that contains the text, whatever its target; a test that cares about
  // the target or the full message checks it on the result.
  std::optional<logging::LogEntry> logged(std::string_view text) const {
    for (const auto& e : logging::app_log().snapshot())
      if (e.message.find(text) != std::string::npos) return e;
    return std::nullopt;
  }
  template <class T>
  std::future<T> launch(platform::Task<T> task) {
    // Gives the task a strand of its own and hands back a future, so the test thread can block on
    // it while the coroutine runs on the executor.
    return boost::asio::co_spawn(boost::asio::make_strand(io.executor()), std::move(task),
                                 boost::asio::use_future);
  }
  // The limit is in real time. A stop that waits for a clock step nobody makes shows up here as
  // false after ten seconds instead of hanging the test.
  static bool ready(const std::future<void>& f, std::chrono::milliseconds within = 10s) {
    return f.wait_for(within) == std::future_status::ready;
  }
  std::vector<json> shutdown_requests() const {
    std::vector<json> out;
    for (auto& r : test::fake_jellyfin_requests(dirs.log))
      if (r["path"] == "/System/Shutdown") out.push_back(r);
    return out;
  }

  // Members are built in this order and destroyed in reverse: dirs and rec take their paths from
  // box, so it has to come first.
  test::Sandbox box{false};
  platform::ManualClock clock;
  test::IoThreads io;
  JellyfinFolders dirs = folders(box.path("jf"));
  std::uint16_t port = test::free_loopback_port();
  installer::Installed rec = test::install_fake_jellyfin(box.path("jf/install/12.1"), true);
};

TEST_F(JellyfinProcess, StartsWithTheCommandLineEnvironmentAndWorkingFolder) {
  // Set before the spawn, so that the variable is really in the environment the child would
  // inherit.
  test::ScopedEnv secret("CORVANITHHOSTDESK_DUCKDNS_TOKEN", "duck-secret");
  auto p = start();
  ASSERT_TRUE(p);
  const auto starts = test::fake_jellyfin_starts(dirs.log);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), arguments(rec, dirs));
  EXPECT_EQ(starts[0]["pid"], p->pid());
  EXPECT_EQ(starts[0]["cwd"], rec.exe.parent_path().string());
  EXPECT_EQ(starts[0]["port"], port);
  const auto& env = starts[0]["env"];
  EXPECT_EQ(env.value("DOTNET_CLI_TELEMETRY_OPTOUT", ""), "1");
  // PATH must still be there: the environment is filtered, not emptied.
  EXPECT_TRUE(env.contains("PATH"));
  for (const auto& [name, value] : env.items()) {
    EXPECT_FALSE(name.starts_with("CORVANITHHOSTDESK_")) << name;
    // The secret must not reach the child under another name either.
    EXPECT_EQ(value.get<std::string>().find("duck-secret"), std::string::npos) << name;
  }
  ASSERT_TRUE(logged("Jellyfin started"));
  EXPECT_EQ(logged("Jellyfin started")->target, kProcessTarget);

  // SIGTERM is enough: the stop needs no clock step and sends no SIGKILL.
  auto done = launch(p->wait_or_kill(kStopGrace, clock));
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(launch(p->exit_text()).get(), "exit status: 0");
  // The child's lines are pumped on their own: they may come after the exit.
  EXPECT_TRUE(test::wait_for([&] { return logged("Received a SIGTERM signal").has_value(); }));
  EXPECT_TRUE(logged("Jellyfin stopped"));
}

// Jellyfin outlives nothing of the program's: not a listening socket, not a
// file it holds open without close-on-exec.
TEST_F(JellyfinProcess, KeepsOnlyItsStandardStreams) {
  test::LeakedDescriptors leak;
  // Makes sure that a socket is really open and isn't itself a standard stream; without it the
  // test could pass with nothing to leak.
  ASSERT_GE(leak.socket(), 3);
  auto p = start();
  ASSERT_TRUE(p);
  const auto starts = test::fake_jellyfin_starts(dirs.log);
  ASSERT_EQ(starts.size(), 1u);
  std::set<int> fds;
  for (const auto& [fd, target] : starts[0]["fds"].items()) fds.insert(std::stoi(fd));
  EXPECT_EQ(fds, test::kStandardStreamsOnly) << starts[0]["fds"].dump();
  EXPECT_EQ(starts[0]["fds"]["0"], "/dev/null");
  auto done = launch(p->wait_or_kill(kStopGrace, clock));
  EXPECT_TRUE(ready(done));
}

TEST_F(JellyfinProcess, ConsoleLinesBecomeLogEventsToTheEnd) {
  // Blank lines are mixed in, and one line ends in spaces; further down, the blank ones must leave
  // no event and the spaces must be gone.
  auto p = start({{"lines",
                   {"[WRN] disk nearly full [ERR] and failing", "[DBG] a detail", "   ", "", "[VRB] chatter",
                    "plain line   "}},
                  {"stderr_lines", {"[FTL] from standard error"}},
                  {"invalid_utf8_line", true}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(test::wait_for([&] { return logged("after the bad line").has_value(); }));
  // Bytes that aren't valid UTF-8 arrive as U+FFFD (EF BF BD), with the rest of their line kept,
  // and the line after them must still come through.
  struct Want {
    std::string_view text;
    log::Level level;
  } wants[] = {{"[WRN] disk nearly full [ERR] and failing", log::Level::error},
               {"[DBG] a detail", log::Level::debug},
               {"[VRB] chatter", log::Level::debug},
               {"[FTL] from standard error", log::Level::error},
               {"[WRN] bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here", log::Level::warn},
               {"[INF] after the bad line", log::Level::info}};
  // Lines of standard error have no fixed order against those of standard output, so this one gets
  // a wait of its own.
  ASSERT_TRUE(test::wait_for([&] { return logged("[FTL] from standard error").has_value(); }));
  for (const auto& w : wants) {
    auto e = logged(w.text);
    ASSERT_TRUE(e) << w.text;
    EXPECT_EQ(e->level, w.level) << w.text;
    EXPECT_EQ(e->target, kServerTarget);
  }
  auto plain = logged("plain line");
  ASSERT_TRUE(plain);
  // logged() matches part of a message, so only comparing the whole message shows that the
  // trailing spaces were cut.
  EXPECT_EQ(plain->message, "plain line");
  EXPECT_EQ(plain->level, log::Level::info);
  for (const auto& e : logging::app_log().snapshot()) {
    if (e.target != kServerTarget) continue;
    EXPECT_NE(e.message.find_first_not_of(' '), std::string::npos);
  }
}

TEST_F(JellyfinProcess, ExitTextsOfAnExitCodeAndOfASignal) {
  auto crashed = start({{"crash_after_ms", 0}, {"exit_code", 3}});
  ASSERT_TRUE(crashed);
  EXPECT_EQ(launch(crashed->exit_text()).get(), "exit status: 3");
  // The next child uses the same port and folders, so the first handle is let go beforehand.
  crashed.reset();

  auto killed = start();
  ASSERT_TRUE(killed);
  ::kill(killed->pid(), SIGKILL);
  EXPECT_EQ(launch(killed->exit_text()).get(), "signal: 9 (SIGKILL)");
}

TEST_F(JellyfinProcess, IgnoringSigtermEarnsSigkillFifteenSecondsLaterWithItsChild) {
  auto p = start({{"ignore_sigterm", true}, {"child_ignoring_sigterm", true}});
  ASSERT_TRUE(p);
  // The child must exist before the stop begins, or there would be nothing left over to test.
  ASSERT_TRUE(test::wait_for([&] { return test::fake_jellyfin_child(dirs.log).has_value(); }));
  const pid_t child = *test::fake_jellyfin_child(dirs.log);
  auto done = launch(p->wait_or_kill(kStopGrace, clock));
  // The clock may move only once the stop is waiting on it. A step made earlier would not count
  // towards the grace period, and the last millisecond below would not end it.
  ASSERT_TRUE(test::wait_for([&] { return clock.listener_count() > 0; }));
  clock.advance(kStopGrace - 1ms);
  // 300 ms of real time give a SIGKILL sent too early the chance to show itself.
  EXPECT_FALSE(ready(done, 300ms)) << "SIGKILL before the grace period ended";
  EXPECT_FALSE(test::process_gone(p->pid()));
  clock.advance(1ms);
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(launch(p->exit_text()).get(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(child); }));
}

TEST_F(JellyfinProcess, AChildLeftBehindAfterACleanExitIsKilled) {
  auto p = start({{"child_ignoring_sigterm", true}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(test::wait_for([&] { return test::fake_jellyfin_child(dirs.log).has_value(); }));
  const pid_t child = *test::fake_jellyfin_child(dirs.log);
  // The main process obeys SIGTERM, so this finishes without a clock step, though its child
  // ignores the signal.
  ASSERT_TRUE(ready(launch(p->wait_or_kill(kStopGrace, clock))));
  // Killing the leftover child must not change the exit text of the main process.
  EXPECT_EQ(launch(p->exit_text()).get(), "exit status: 0");
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(child); }));
  EXPECT_TRUE(logged("killing what Jellyfin left running"));
}

TEST_F(JellyfinProcess, ADroppedHandleKillsTheGroup) {
  auto p = start({{"ignore_sigterm", true}, {"child_ignoring_sigterm", true}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(test::wait_for([&] { return test::fake_jellyfin_child(dirs.log).has_value(); }));
  const pid_t child = *test::fake_jellyfin_child(dirs.log);
  // Copied first, because the handle that knows it is about to go.
  const pid_t pid = p->pid();
  // This is the last reference, so the Process is destroyed here. The main process must be gone
  // when the call returns, as the check that follows doesn't wait; its child may take a moment
  // longer.
  p.reset();
  EXPECT_TRUE(test::process_gone(pid));
  EXPECT_TRUE(test::wait_for([&] { return test::process_gone(child); }));
}

TEST_F(JellyfinProcess, AZeroGracePeriodKillsAtOnce) {
  auto p = start({{"ignore_sigterm", true}});
  ASSERT_TRUE(p);
  // The clock is never advanced, so a zero grace period must not wait for a step of it.
  ASSERT_TRUE(ready(launch(p->wait_or_kill(0ms, clock))));
  EXPECT_EQ(launch(p->exit_text()).get(), "signal: 9 (SIGKILL)");
}

TEST_F(JellyfinProcess, StartedFromAThreadThatEndsItKeepsRunning) {
  test::configure_fake_jellyfin(dirs.config, json::object());
  std::shared_ptr<Process> p;
  // On Linux a parent-death signal is tied to the thread that started the child, not to the whole
  // process. Here that thread has ended before the checks, and the child must live on.
  std::thread([&] {
    auto r = Process::spawn(rec, dirs, io.executor());
    if (r) p = *r;
  }).join();
  ASSERT_TRUE(p);
  ASSERT_TRUE(test::wait_for([&] { return listening(); }));
  // The wait is meant to run out: neither an exit nor a vanished process may show within 300 ms.
  EXPECT_FALSE(test::wait_for([&] { return p->exited() || test::process_gone(p->pid()); }, 300ms));
}

TEST_F(JellyfinProcess, AProgramThatCannotStartGivesTheSystemsText) {
  rec.exe = box.path("jf/install/12.1/server/jellyfin/missing");
  auto p = Process::spawn(rec, dirs, io.executor());
  // A program that can't be executed has to fail the spawn itself, not show up later as a child
  // that exited.
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("No such file or directory"), std::string::npos) << p.error();
  // Without any execute bit even root is refused, so this holds when the tests run as root.
  fs::permissions(test::install_fake_jellyfin(box.path("other"), false).exe, fs::perms(0644));
  rec.exe = box.path("other/server/jellyfin/jellyfin");
  p = Process::spawn(rec, dirs, io.executor());
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("Permission denied"), std::string::npos) << p.error();
}

class JellyfinStop : public JellyfinProcess {
 protected:
  // Starts without an API context; a test that wants the shutdown request sets one before calling
  // stop.
  orchestrator::JellyfinHosting hosting;
};

TEST_F(JellyfinStop, WithoutAnApiContextSendsNoRequest) {
  auto p = start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(ready(launch(stop(*p, hosting, clock))));
  // The phase is still "stopping" when stop returns; moving it on is left to the caller.
  EXPECT_EQ(hosting.status.get().phase, kPhaseStopping);
  EXPECT_TRUE(shutdown_requests().empty());
  // The child's lines are pumped on their own: they may come after the exit.
  EXPECT_TRUE(test::wait_for([&] { return logged("Received a SIGTERM signal").has_value(); }));
}

TEST_F(JellyfinStop, WithAnApiContextAsksJellyfinToShutDown) {
  auto p = start();
  ASSERT_TRUE(p);
  hosting.set_api(api::JellyfinApi(port, "dev1", std::string("admin-token")));
  ASSERT_TRUE(ready(launch(stop(*p, hosting, clock))));
  const auto reqs = shutdown_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  // The token has to travel in the Authorization header, in the Token="..." form.
  EXPECT_NE(reqs[0]["authorization"].get<std::string>().find("Token=\"admin-token\""), std::string::npos);
  // The child's lines are pumped on their own: they may come after the exit.
  EXPECT_TRUE(test::wait_for([&] { return logged("Shutdown requested").has_value(); }));
}

TEST_F(JellyfinStop, AShutdownRequestNeverAnsweredIsGivenUpAfterThreeSeconds) {
  auto p = start({{"shutdown_never_answered", true}});
  ASSERT_TRUE(p);
  hosting.set_api(api::JellyfinApi(port, "dev1", std::string("admin-token")));
  // Real time is measured because the request limit doesn't follow the manual clock, which this
  // test never advances.
  const auto began = std::chrono::steady_clock::now();
  auto done = launch(stop(*p, hosting, clock));
  ASSERT_TRUE(test::wait_for([&] { return !shutdown_requests().empty(); }));
  // The default 30 s request limit would hold the stop far longer.
  ASSERT_TRUE(ready(done, 15s));
  // The lower bound shows that stop waited for an answer instead of giving up at once; 500 ms are
  // allowed for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - began, kShutdownRequestLimit - 500ms);
  // After giving up on the request, the stop still ends the child in an orderly way, without
  // SIGKILL.
  EXPECT_EQ(launch(p->exit_text()).get(), "exit status: 0");
}

}  // namespace
}  // namespace hostdesk::jellyfin::process
