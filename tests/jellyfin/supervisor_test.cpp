// The supervisor on a stepped clock with the stand-in Jellyfin program: the
// readiness limit, the restart delays and their reset after a long run,
// retries in plain waits and in delays, port changes while running and
// while downloading, switching off while downloading, and the failures of
// the steps before the start.
#include "jellyfin/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "logging/app_log.h"
#include "orchestrator/app.h"
#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "support/download_stand_in.h"
#include "support/fake_jellyfin.h"
#include "support/http_test_server.h"
#include "support/own_mounts.h"
#include "support/pebble_peer.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk::jellyfin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class Supervising : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::app_log().clear();
    hosting->folder = dir;
    // Set with modify(), which publishes without the change hook, unlike update().
    hosting->status.modify([](JellyfinStatus& s) { s.pinned_version = "12.1"; });
    // Keeps the phases without repeats in a row, since progress reports change the status many
    // times within one phase. The hook runs on the supervisor's threads, hence the lock shared
    // with the test body.
    hosting->change_hook = [this] {
      const auto phase = hosting->status.get().phase;
      std::lock_guard lock(mutex);
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    };
  }
  void TearDown() override {
    // Without a task nothing would ever set done, and the wait below would use up its 20 s.
    if (!spawned) return;
    // A cancellation signal is not thread-safe: it must be emitted on the strand the task runs on,
    // so the emit is posted there instead of called from the test thread.
    boost::asio::post(strand, [this] { signal.emit(boost::asio::cancellation_type::terminal); });
    test::wait_for([this] { return done.load(); }, 20s);
    // The strand and the task's cancellation handler hold executors of the
    // threads' context: let them go first.
    signal.slot().clear();
    strand = boost::asio::any_io_executor();
    io.reset();
  }

  // A manifest for 12.1 whose server archive is `server` at /server.tar.xz.
  installer::InstallerConfig config(const std::string& server, test::DownloadFault fault = {}) {
    site.serve("/server.tar.xz", server, fault);
    // Digest and size are computed from the very bytes being served, so the manifest matches
    // whatever archive a test passes in.
    json art = {{"url", site.url("/server.tar.xz")},
                {"sha256", platform::hex_encode(platform::crypto::sha256(server))},
                {"size", server.size()},
                {"format", "tar.xz"}};
    json m = {{"jellyfin", "12.1"}, {"ffmpeg", "8.1.3-1"}, {"platforms", json::object()}};
    m["platforms"][std::string(installer::platform_key())] = {{"server", art}};
    installer::InstallerConfig c;
    c.manifest_text = platform::json::dump(m);
    // The download site uses a certificate of the test's own authority, so the installer has to be
    // given that authority's file.
    c.ca_file = ca.write_cert(box.root()).string();
    c.managed_by = std::nullopt;
    return c;
  }
  // The stand-in already installed, as a finished install leaves it.
  installer::InstallerConfig installed() {
    // The folder name matches the version pinned in SetUp and named by the manifest, 12.1. A
    // record for this copy is then saved, so that the supervisor can start without a download.
    const auto rec = test::install_fake_jellyfin(dir / "install/12.1", false);
    EXPECT_TRUE(installer::save_installed(dir, rec));
    return config("unused");
  }
  std::string fake_archive() {
    const auto p = box.path("server.tar.xz");
    test::make_archive(p, "tar.xz", test::fake_jellyfin_server_entries(), 0);
    return test::Sandbox::read(p);
  }

  void start(installer::InstallerConfig cfg) {
    // Set before the spawn, so that TearDown cancels the task and waits for it. The task holds a
    // pointer to the clock and must end before the fixture's members go.
    spawned = true;
    SupervisorEnv env{&clock, std::move(cfg)};
    // The completion handler sets done whether the task returned or ended with an exception, and
    // the slot bound to it is what lets TearDown cancel the task.
    boost::asio::co_spawn(
        strand, supervise(hosting, std::move(env)),
        boost::asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr) { done = true; }));
  }
  void want(std::optional<orchestrator::JellyfinRunConfig> run) {
    // An equal wish is not sent again. Tests that want a second start with the same port must
    // therefore switch off in between, or use retry().
    orchestrator::send_if_changed(hosting->wanted, run);
  }
  void want_on(std::uint16_t http) {
    // The second port is one above the first: 8096 gives 8096 and 8097. The sum is an int, and
    // brace initialisation refuses to narrow it without the cast.
    want(orchestrator::JellyfinRunConfig{http, static_cast<std::uint16_t>(http + 1)});
  }
  void retry() {
    // Publishes the unchanged wish. The value stays the same but the waiting supervisor still
    // wakes, which is what a retry is.
    hosting->wanted.modify([](auto&) {});
  }

  orchestrator::JellyfinStatus status() const { return hosting->status.get(); }
  std::string phase() const { return status().phase; }
  std::string error() const { return status().error.value_or(""); }
  std::size_t starts() const { return test::fake_jellyfin_starts(dirs.log).size(); }
  // Moves the clock by `step` whenever a task sleeps on it, until `pred`.
  bool step_until(const std::function<bool()>& pred, std::chrono::milliseconds step = kProbeInterval,
                  std::chrono::seconds limit = 30s) {
    // The clock moves only while something sleeps on it, since a step taken earlier would be
    // missed by a sleep that starts later. One sleep can be stepped more than once before its task
    // gets to run, so the clock may run ahead: use probe_steps_until() where the elapsed time is
    // checked.
    return test::wait_for(
        [&] {
          if (pred()) return true;
          if (clock.listener_count() > 0) clock.advance(step);
          return false;
        },
        limit, 1ms);
  }
  // Readiness probes answered by the stand-in so far.
  std::size_t probes() const {
    std::size_t n = 0;
    // The comparison adds 1 for a probe of the public info path and 0 for other requests.
    for (const auto& r : test::fake_jellyfin_requests(dirs.log)) n += r["path"] == "/System/Info/Public";
    return n;
  }
  // Like step_until, but one step per answered probe, so that a sleep is
  // never stepped twice: the clock then reads the time the probes took.
  bool probe_steps_until(const std::function<bool()>& pred) {
    std::size_t seen = probes();
    auto last = std::chrono::steady_clock::now();
    return test::wait_for(
        [&] {
          if (pred()) return true;
          // Nothing sleeps yet, so the supervisor is still busy with a probe or a start: look
          // again in a millisecond without moving the clock.
          if (clock.listener_count() == 0) return false;
          const auto now_probes = probes();
          // A probe refused before the stand-in listens leaves no trace.
          const bool unanswered = std::chrono::steady_clock::now() - last > 50ms;
          // With 4 probes seen, the fifth allows one step of 750 ms and becomes the new mark; the
          // next step waits for a sixth, or for 50 ms of real time without one.
          if (now_probes > seen || unanswered) {
            seen = now_probes;
            last = std::chrono::steady_clock::now();
            clock.advance(kProbeInterval);
          }
          return false;
        },
        60s, 1ms);
  }
  // Waits until the supervisor sleeps on the clock (and so is in a delay).
  bool sleeping() {
    // Any sleep satisfies this, a probe interval as well as a restart delay. Callers check the
    // phase first to know which one they have met.
    return test::wait_for([&] { return clock.listener_count() > 0; });
  }
  bool running_with(const std::string& name) {
    // The name tells runs apart: after a port change or a kill, the phase alone could still be
    // that of the previous run.
    return step_until([&] { return phase() == kPhaseRunning && status().server_name == name; });
  }
  // Gives 0 when no server runs, and kill() with 0 signals the caller's whole process group. Wait
  // for a running server before passing this on.
  pid_t pid() const { return static_cast<pid_t>(status().pid.value_or(0)); }

  test::Sandbox box{false};
  test::TestCa ca;
  test::DownloadStandIn site{ca};
  platform::ManualClock clock;
  // Optional so that TearDown can stop and destroy the threads while the members they use still
  // exist. Members are initialised in the order declared: the strand needs these threads, and dirs
  // needs dir, which needs box.
  std::optional<test::IoThreads> io{std::in_place};
  boost::asio::any_io_executor strand = boost::asio::make_strand(io->executor());
  boost::asio::cancellation_signal signal;
  // Written on a background thread and polled by the test thread, hence atomic.
  std::atomic<bool> done{false};
  bool spawned = false;
  fs::path dir = box.path("jf");
  JellyfinFolders dirs = folders(dir);
  std::shared_ptr<orchestrator::JellyfinHosting> hosting = std::make_shared<orchestrator::JellyfinHosting>();
  std::uint16_t port = test::free_loopback_port();
  std::mutex mutex;
  std::vector<std::string> phases;
};

TEST_F(Supervising, OffAtStartCreatesNothingThenOnRunsIt) {
  auto cfg = installed();
  // modify() skips the hook, so no "off" enters the recorded phases: the list checked below begins
  // with "starting".
  hosting->status.modify([](JellyfinStatus& s) { s.server_id = "old-id"; });
  start(std::move(cfg));
  // An absence can only be watched for a while: the wait is expected to run its full 300 ms
  // without either folder appearing.
  EXPECT_FALSE(test::wait_for([&] { return fs::exists(dirs.data) || fs::exists(dirs.log); }, 300ms));
  EXPECT_EQ(phase(), kPhaseOff);

  test::configure_fake_jellyfin(dirs.config,
                                {{"id", ""}, {"server_name", "Home"}, {"wizard_completed", true}});
  want_on(port);
  ASSERT_TRUE(running_with("Home")) << phase() << " " << error();
  const auto st = status();
  EXPECT_EQ(st.pid,
            std::optional<std::uint32_t>(test::fake_jellyfin_starts(dirs.log).at(0)["pid"].get<int>()));
  EXPECT_EQ(st.server_id, std::nullopt) << "an empty id leaves none, not the old one";
  EXPECT_EQ(st.wizard_completed, std::optional<bool>(true));
  EXPECT_FALSE(st.error);
  EXPECT_EQ(test::fake_jellyfin_starts(dirs.log).at(0)["port"], port);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(phases, (std::vector<std::string>{"starting", "running"}));
  }
  // The log line is waited for separately, as the test does not rely on it being written before
  // the status says running.
  EXPECT_TRUE(test::wait_for([&] {
    for (const auto& e : logging::app_log().snapshot())
      if (e.message.find("Jellyfin is ready") != std::string::npos &&
          e.message.find(std::to_string(port)) != std::string::npos)
        return true;
    return false;
  }));

  want(std::nullopt);
  // Stopping may itself sleep on the clock, so the clock is stepped until the phase is off.
  ASSERT_TRUE(step_until([&] { return phase() == kPhaseOff; }));
  EXPECT_FALSE(status().pid);
  std::lock_guard lock(mutex);
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "running", "stopping", "off"}));
}

TEST_F(Supervising, ServerFactsChangeTheStatusOnlyWhenTheyDiffer) {
  auto cfg = installed();
  test::configure_fake_jellyfin(dirs.config, {{"server_name", "Facts"}, {"id", "abc"}});
  int hooks = 0;
  start(std::move(cfg));
  want_on(port);
  ASSERT_TRUE(running_with("Facts"));
  // Replaces the fixture's hook, so phases are no longer recorded from here on and only changes
  // are counted.
  hosting->change_hook = [&] { ++hooks; };
  io->run(refresh_server_info(*hosting, port));
  EXPECT_EQ(hooks, 0) << "the same facts again change nothing";
  // This edit is a change too and runs the hook, so the counter is set back to 0 before the
  // refresh is measured.
  hosting->update([](JellyfinStatus& s) { s.server_id = "stale"; });
  hooks = 0;
  io->run(refresh_server_info(*hosting, port));
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(status().server_id, std::optional<std::string>("abc"));
  // Nothing answers there: nothing changes, nothing is reported.
  io->run(refresh_server_info(*hosting, test::free_loopback_port()));
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(status().server_name, std::optional<std::string>("Facts"));
  // The hook refers to a local counter. It must go before the body returns, because TearDown still
  // ends the task and the status may change then.
  hosting->change_hook = nullptr;
}

TEST_F(Supervising, ANeverReadyServerIsKilledAfter240sAndRestartedWithGrowingDelays) {
  auto cfg = installed();
  test::configure_fake_jellyfin(dirs.config, {{"never_ready", true}});
  start(std::move(cfg));
  // Taken before the server is wanted. The clock stands still until the first step, so this is
  // also the time the first start counts from.
  auto since = clock.now_mono();
  want_on(port);
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseStarting && starts() == 1; }));
  // The delay doubles from 2 s up to 32 s; the next would be 64 s but is held at 60 s, and the
  // seventh attempt shows that it stays there.
  const std::uint32_t expected_delays[] = {2, 4, 8, 16, 32, 60, 60};
  for (std::size_t attempt = 0; attempt < std::size(expected_delays); ++attempt) {
    const std::size_t before = starts();
    // Read now, because the status drops the pid once the server is killed.
    const pid_t victim = pid();
    // Probed every 750 ms; still starting 239 s in, killed at the first
    // failed probe after 240 s.
    ASSERT_TRUE(sleeping());
    // A probe refused before the stand-in listens leaves no trace: step the
    // probes until one is answered, so the jump below cannot land on a
    // single refused probe and wait for ever.
    const std::size_t answered = probes();
    ASSERT_TRUE(probe_steps_until([&] { return probes() > answered; })) << attempt;
    // Jumps to exactly 239 s after the start, whatever the probes took: if they used 1.5 s, the
    // jump is 237.5 s.
    clock.advance(kReadyLimit - 1s - (clock.now_mono() - since));
    ASSERT_TRUE(test::wait_for([&] { return probes() > 0 && sleeping(); }));
    EXPECT_EQ(phase(), kPhaseStarting);
    ASSERT_TRUE(probe_steps_until([&] { return phase() == kPhaseError; })) << attempt;
    // The clock moved by single probe steps since the jump, so the time is known closely: above
    // 240 s and at most three intervals more, 242.25 s.
    const auto waited = clock.now_mono() - since;
    EXPECT_GT(waited, kReadyLimit) << attempt;
    EXPECT_LE(waited, kReadyLimit + 3 * kProbeInterval) << attempt;
    const auto delay = expected_delays[attempt];
    EXPECT_EQ(error(), fmt::format("Jellyfin did not become ready in time; retrying in {}s", delay));
    EXPECT_TRUE(test::wait_for([&] { return test::process_gone(victim); }));
    EXPECT_FALSE(status().pid);
    ASSERT_TRUE(sleeping());
    if (attempt == 0) {
      // A retry does not cut a restart delay short.
      retry();
      EXPECT_FALSE(test::wait_for([&] { return starts() > before; }, 300ms));
    }
    // Brackets the delay to the millisecond: with 2 s, nothing starts at 1.999 s and the server
    // starts at 2 s.
    clock.advance(std::chrono::seconds(delay) - 1ms);
    EXPECT_FALSE(test::wait_for([&] { return starts() > before; }, 100ms));
    clock.advance(1ms);
    ASSERT_TRUE(test::wait_for([&] { return starts() == before + 1 && phase() == kPhaseStarting; }))
        << attempt;
    // The readiness limit counts from each start anew, so the next round measures from here.
    since = clock.now_mono();
  }
}

TEST_F(Supervising, ARunOfMoreThan300sStartsTheDelaysOver) {
  auto cfg = installed();
  test::configure_fake_jellyfin(dirs.config, {{"server_name", "run1"}});
  start(std::move(cfg));
  want_on(port);
  ASSERT_TRUE(running_with("run1"));
  // Each entry is how long a run lasts and the delay that follows. The crash below is attempt 1
  // with 2 s. A run of 0 s doubles that to 4 s, and exactly 300 s is not yet long enough, so 8 s
  // follows. 301 s starts over at 2 s, and the short run after it gives 4 s again.
  struct Run {
    std::chrono::seconds ran;
    std::uint32_t delay;
  } runs[] = {{0s, 4}, {300s, 8}, {301s, 2}, {1s, 4}};
  // The first run dies at once: attempt 1.
  test::configure_fake_jellyfin(dirs.config, {{"server_name", "run2"}});
  ::kill(pid(), SIGKILL);
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; }));
  EXPECT_EQ(error(), "Jellyfin stopped unexpectedly (signal: 9 (SIGKILL)); retrying in 2s");
  ASSERT_TRUE(sleeping());
  clock.advance(2s);
  int n = 2;
  for (const auto& r : runs) {
    ASSERT_TRUE(running_with("run" + std::to_string(n))) << n;
    // Written while run n is still up: the next start reads it, and its new name is how
    // running_with() recognises that run.
    test::configure_fake_jellyfin(dirs.config, {{"server_name", "run" + std::to_string(n + 1)}});
    clock.advance(r.ran);
    ::kill(pid(), SIGKILL);
    ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; }));
    EXPECT_EQ(error(),
              fmt::format("Jellyfin stopped unexpectedly (signal: 9 (SIGKILL)); retrying in {}s", r.delay))
        << "after a run of " << r.ran.count() << " s";
    // The error is visible before the delay begins. Advancing the clock ahead of the sleep would
    // leave the supervisor waiting for the full delay again.
    ASSERT_TRUE(sleeping());
    clock.advance(std::chrono::seconds(r.delay));
    ++n;
  }
}

TEST_F(Supervising, AnExitDuringStartupIsReportedWithItsStatus) {
  auto cfg = installed();
  test::configure_fake_jellyfin(dirs.config,
                                {{"never_ready", true}, {"crash_after_ms", 50}, {"exit_code", 3}});
  start(std::move(cfg));
  want_on(port);
  // The clock is not moved at all here. The exit after 50 ms of real time is noticed by itself,
  // not at the next probe.
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; }));
  EXPECT_EQ(error(), "Jellyfin exited during startup (exit status: 3); retrying in 2s");
}

TEST_F(Supervising, APortChangeWhileRunningRestartsOnTheNewPortWithoutADelay) {
  auto cfg = installed();
  test::configure_fake_jellyfin(dirs.config, {{"server_name", "first"}});
  start(std::move(cfg));
  want_on(port);
  ASSERT_TRUE(running_with("first"));
  const pid_t old = pid();
  const std::uint16_t moved = test::free_loopback_port();
  // As the apply does: the context names the new port before the change.
  hosting->set_api(api::JellyfinApi(moved, "dev", std::string("tok")));
  // The name is changed before the new wish, so only the server started for the new port can
  // report "second".
  test::configure_fake_jellyfin(dirs.config, {{"server_name", "second"}});
  want_on(moved);
  ASSERT_TRUE(running_with("second"));
  EXPECT_TRUE(test::process_gone(old));
  const auto all = test::fake_jellyfin_starts(dirs.log);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["port"], moved);
  EXPECT_NE(
      test::Sandbox::read(dirs.config / "network.xml").find(fmt::format("<InternalHttpPort>{}<", moved)),
      std::string::npos);
  // The old server is not stopped through the HTTP interface. The context already names the new
  // port, so such a request would not be meant for the old one.
  for (const auto& r : test::fake_jellyfin_requests(dirs.log)) EXPECT_NE(r["path"], "/System/Shutdown");
  std::lock_guard lock(mutex);
  // Neither "error" nor "off" stands between "stopping" and the second "starting": a wanted
  // restart is not treated as a crash.
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "running", "stopping", "starting", "running"}));
}

TEST_F(Supervising, ARetryEndsTheWaitAfterAFailedDownload) {
  start(config("", {.status = 404}));
  want_on(port);
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; }));
  EXPECT_TRUE(error().starts_with("Jellyfin download failed: ")) << error();
  EXPECT_NE(error().find("404"), std::string::npos) << error();
  EXPECT_EQ(site.requests("/server.tar.xz"), 1);
  retry();
  ASSERT_TRUE(test::wait_for([&] { return site.requests("/server.tar.xz") == 2; }));
  // The retried download fails as well and a full wait begins again. One millisecond short of it
  // there are still 2 requests; the last millisecond brings the third.
  ASSERT_TRUE(sleeping());
  clock.advance(kInstallRetryWait - 1ms);
  ASSERT_TRUE(sleeping());
  EXPECT_EQ(site.requests("/server.tar.xz"), 2);
  clock.advance(1ms);
  ASSERT_TRUE(test::wait_for([&] { return site.requests("/server.tar.xz") == 3; }));
}

TEST_F(Supervising, SwitchingOffWhileDownloadingAbandonsTheDownload) {
  // 4 MiB in pieces of 16 KiB are 256 pieces, and at 50 ms each they take about 12.8 s, so the
  // switch-off comes well inside the download.
  start(config(std::string(4 << 20, 'x'), {.piece = 16 * 1024, .piece_delay = 50ms}));
  want_on(port);
  // Progress is reported at most once a second of the clock.
  ASSERT_TRUE(test::wait_for([&] {
    clock.advance(1s);
    return status().progress && status().progress->downloaded > 0;
  }));
  EXPECT_EQ(phase(), kPhaseDownloading);
  want(std::nullopt);
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseOff; }));
  EXPECT_FALSE(status().progress);
  EXPECT_FALSE(fs::exists(dir / installer::kInstalledFile));
  // A download still running in the background would publish progress again; for 300 ms none may
  // appear.
  EXPECT_FALSE(test::wait_for([&] { return status().progress.has_value(); }, 300ms));
}

TEST_F(Supervising, NewPortsWhileDownloadingLetTheInstallFinishAndApply) {
  start(config(fake_archive(), {.piece = 32 * 1024, .piece_delay = 20ms}));
  want_on(port);
  ASSERT_TRUE(test::wait_for([&] { return status().progress && status().progress->downloaded > 0; }));
  const std::uint16_t moved = test::free_loopback_port();
  want_on(moved);
  ASSERT_TRUE(step_until([&] { return phase() == kPhaseRunning; }, kProbeInterval, 60s))
      << phase() << error();
  EXPECT_EQ(status().installed_version, std::optional<std::string>("12.1"));
  EXPECT_FALSE(status().progress);
  const auto all = test::fake_jellyfin_starts(dirs.log);
  // One start, on the new port: the wish is read again after the install. The phases below name
  // "downloading" once, so the new ports did not begin the download again.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["port"], moved);
  std::lock_guard lock(mutex);
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "installing", "starting", "running"}));
}

TEST_F(Supervising, InsideASnapWithoutThePackagedCopyTheInstallFailsEvery300s) {
  auto cfg = config("unused");
  cfg.managed_by = "snap";
  // A path inside the sandbox with no packaged server beside it, which is what makes the install
  // fail.
  cfg.executable = box.path("snap/usr/bin/corvanithhostdesk");
  start(std::move(cfg));
  want_on(port);
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; }));
  EXPECT_EQ(error(), "Jellyfin download failed: " + std::string(installer::kSnapMissing));
  // Each failed attempt logs the text once, so the count is the number of attempts. The status
  // could not show this, as the second failure reads the same as the first.
  auto warnings = [] {
    int n = 0;
    for (const auto& e : logging::app_log().snapshot())
      if (e.message.find(installer::kSnapMissing) != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  ASSERT_TRUE(sleeping());
  clock.advance(kInstallRetryWait);
  ASSERT_TRUE(test::wait_for([&] { return warnings() == 2; }));
}

TEST_F(Supervising, StepsBeforeTheStartFailWithTheirPrefixes) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string prefix;
  } cases[] = {
      {"folders", [&] { std::ofstream(dirs.cache) << "a file where a folder goes"; }, "Jellyfin folders: "},
      // A folder where network.xml goes: the write fails and nothing starts.
      {"network settings", [&] { fs::create_directories(dirs.config / "network.xml/kept"); },
       "Jellyfin network settings: rename to " + (dirs.config / "network.xml").string() +
           ": Is a directory (os error 21)"},
  };
  auto cfg = installed();
  start(std::move(cfg));
  for (auto& c : cases) {
    c.spoil();
    want_on(port);
    ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; })) << c.name;
    EXPECT_TRUE(error().starts_with(c.prefix)) << c.name << ": " << error();
    EXPECT_EQ(starts(), 0u) << c.name;
    // Switching off between the cases makes the next want_on() a change; the same wish twice in a
    // row would not be sent.
    want(std::nullopt);
    ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseOff; })) << c.name;
    // Clears both obstacles whichever case ran, so that the second case gets past the folders
    // step. The error code keeps a path that does not exist from throwing.
    std::error_code ec;
    fs::remove_all(dirs.cache, ec);
    fs::remove_all(dirs.config / "network.xml", ec);
  }
}

// An executable that does not run (not a program for this system, or no
// execute bit) fails the start and stops counting as installed: nothing is
// downloaded until a retry, which installs it again, once.
TEST_F(Supervising, AnExecutableThatCannotRunIsInstalledAgainOnRetry) {
  const auto rec = test::install_fake_jellyfin(dir / "install/12.1", false);
  ASSERT_TRUE(installer::save_installed(dir, rec));
  const auto cfg = config(fake_archive());
  start(cfg);
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string system_text;
  } cases[] = {
      {"not a program",
       [&] {
         // The execute bit is set explicitly so that the start fails on the contents, with
         // ENOEXEC, and not on the permissions, which the second case covers.
         std::ofstream(rec.exe, std::ios::trunc) << "not a program\n";
         fs::permissions(rec.exe, fs::perms(0755));
       },
       platform::fs::os_error_text(ENOEXEC)},
      {"no execute bit", [&] { fs::permissions(rec.exe, fs::perms(0644)); },
       platform::fs::os_error_text(EACCES)},
  };
  // Both counters run on across the cases. The second case spoils the copy that the first case's
  // retry installed.
  int downloads = 0;
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    want_on(port);
    ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; }));
    EXPECT_EQ(error(), "could not start Jellyfin: " + c.system_text + "; Retry reinstalls it");
    EXPECT_FALSE(fs::exists(dir / installer::kInstalledFile));
    EXPECT_FALSE(status().installed_version);
    // The failure alone must not fetch anything: the number of requests stays as it was until
    // retry() is called.
    EXPECT_FALSE(test::wait_for([&] { return site.requests("/server.tar.xz") > downloads; }, 300ms));
    retry();
    ASSERT_TRUE(step_until([&] { return phase() == kPhaseRunning; }, kProbeInterval, 60s))
        << phase() << " " << error();
    EXPECT_EQ(site.requests("/server.tar.xz"), ++downloads);
    EXPECT_EQ(starts(), ++started);
    const auto again = installer::load_installed(dir, cfg);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exe, rec.exe) << "installed in the same place";
    want(std::nullopt);
    ASSERT_TRUE(step_until([&] { return phase() == kPhaseOff; }));
  }
}

// On a file system mounted noexec a new install would not run either: the
// status says why, and a retry tries to start again without downloading.
TEST_F(Supervising, OnANoexecFolderItSaysSoAndDownloadsNothing) {
  HOSTDESK_WITH_OWN_MOUNTS();
  test::TmpfsMount noexec(dir, "noexec");
  ASSERT_TRUE(noexec.ok());
  const auto rec = test::install_fake_jellyfin(dir / "install/12.1", false);
  ASSERT_TRUE(installer::save_installed(dir, rec));
  start(config(fake_archive()));
  want_on(port);
  const std::string text = "could not start Jellyfin: " + rec.exe.parent_path().string() +
                           " is on a file system mounted noexec, where no program can run";
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; }));
  // Compared in full: unlike the case of a spoilt executable, no hint that a retry reinstalls
  // follows the reason.
  EXPECT_EQ(error(), text);
  // Both attempts end in the same status text, so the second one shows only as a second log entry.
  const auto published = [&] {
    std::size_t n = 0;
    for (const auto& e : logging::app_log().snapshot()) n += e.message.find(text) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(test::wait_for([&] { return published() == 1; }));
  retry();
  ASSERT_TRUE(test::wait_for([&] { return published() == 2; }));
  EXPECT_EQ(site.requests("/server.tar.xz"), 0);
  // The install record stays, as the copy itself is not at fault. That is why the retry goes
  // straight to another start.
  EXPECT_TRUE(fs::exists(dir / installer::kInstalledFile));
  EXPECT_EQ(starts(), 0u);
  want(std::nullopt);
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseOff; }));
}

// Switched off (as the program's quit does) while a large entry is being
// unpacked, the unpack ends within a few seconds and leaves no staging
// folder, instead of writing the whole entry first.
TEST_F(Supervising, SwitchingOffWhileUnpackingStopsTheUnpack) {
  const auto p = box.path("big.tar.xz");
  // 3 GiB of zeros pack into a small archive that downloads quickly but takes long to write out.
  // The shift is done in 64 bits because 3 << 30 does not fit an int.
  test::make_zeros_archive(p, "jellyfin/big", std::uint64_t{3} << 30);
  start(config(test::Sandbox::read(p)));
  want_on(port);
  // The full name of the staging folder is not known here, only its prefix. Until the install
  // folder exists the iterator reports an error, and the answer is none.
  const auto staging = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir / installer::kInstallFolder, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with(installer::kStagingPrefix)) return it->path();
    return std::nullopt;
  };
  std::optional<fs::path> folder;
  ASSERT_TRUE(test::wait_for(
      [&] {
        folder = staging();
        std::error_code ec;
        // On an error file_size() returns the largest value, which also passes the test for more
        // than 0, so the error code is checked after it.
        return folder && fs::file_size(*folder / "server/jellyfin/big", ec) > 0 && !ec;
      },
      30s));
  EXPECT_EQ(phase(), kPhaseInstalling);
  want(std::nullopt);
  ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseOff; }));
  // The phase may turn off before the unpack has noticed and cleaned up, so the folder gets 5 s of
  // real time to disappear.
  EXPECT_TRUE(test::wait_for([&] { return !fs::exists(*folder); }, 5s)) << "the unpack runs on";
  EXPECT_FALSE(fs::exists(dir / installer::kInstalledFile));
}

// Another program on Jellyfin's HTTP port, there before the start or only
// once the child runs, never gets the administrator's token: the start is
// refused, or the child is ended, with the same text; a retry once the
// port is free starts Jellyfin.
TEST_F(Supervising, AnotherProgramOnTheHttpPortGetsNoToken) {
  auto cfg = installed();
  hosting->set_api(api::JellyfinApi(port, "dev", std::string("admin-token")));
  // Counts the requests to a server that carried the token. It is called inside each block, while
  // that server still exists.
  const auto tokens_seen = [](const test::FakeJellyfinServer& s) {
    std::size_t n = 0;
    for (const auto& r : s.requests())
      n += r["authorization"].get<std::string>().find("admin-token") != std::string::npos;
    return n;
  };
  start(std::move(cfg));
  {
    // Lives only inside this block, so that the port is free again for the second half of the
    // test.
    test::FakeJellyfinServer foreign(box.path("foreign"), port, {{"server_name", "Foreign"}});
    ASSERT_TRUE(foreign.ready());
    want_on(port);
    ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseError; }));
    EXPECT_EQ(error(), fmt::format("Jellyfin's HTTP port {} is in use by another program.", port));
    EXPECT_EQ(starts(), 0u);
    // Switched off so that asking for the same port later counts as a new wish.
    want(std::nullopt);
    ASSERT_TRUE(test::wait_for([&] { return phase() == kPhaseOff; }));
    EXPECT_EQ(tokens_seen(foreign), 0u);
  }
  // The child listens elsewhere; the other program takes the port once the
  // start found it free.
  test::configure_fake_jellyfin(dirs.config,
                                {{"listen_port", test::free_loopback_port()}, {"server_name", "Ours"}});
  want_on(port);
  // The clock is not moved between this start and the other program being ready, so the
  // supervisor's next sleep cannot run out before there is something to find.
  ASSERT_TRUE(test::wait_for([&] { return starts() == 1; }));
  const pid_t child = test::fake_jellyfin_starts(dirs.log).at(0)["pid"].get<pid_t>();
  {
    test::FakeJellyfinServer foreign(box.path("foreign"), port, {{"server_name", "Foreign"}});
    ASSERT_TRUE(foreign.ready());
    // The other program is found by a probe, and probes wait on the clock, so it has to be
    // stepped.
    ASSERT_TRUE(step_until([&] { return phase() == kPhaseError; }));
    EXPECT_EQ(error(), fmt::format("Jellyfin's HTTP port {} is in use by another program.", port));
    EXPECT_TRUE(test::wait_for([&] { return test::process_gone(child); }));
    EXPECT_NE(status().server_name, std::optional<std::string>("Foreign"));
    want(std::nullopt);
    ASSERT_TRUE(step_until([&] { return phase() == kPhaseOff; }));
    EXPECT_EQ(tokens_seen(foreign), 0u);
    // Ending the child must not send a shutdown request to whatever answers on that port.
    for (const auto& r : foreign.requests()) EXPECT_NE(r["path"], "/System/Shutdown");
  }
  // Without listen_port the child uses the port it is given, which the block above has released,
  // so the same wish now succeeds.
  test::configure_fake_jellyfin(dirs.config, {{"server_name", "Ours"}});
  want_on(port);
  ASSERT_TRUE(running_with("Ours"));
}

}  // namespace
}  // namespace hostdesk::jellyfin
