// Jellyfin hosting through a sandbox App with its default supervisor on a
// stepped clock: the stand-in program is downloaded, unpacked and run from
// the download stand-in, reported phase by phase, signed in to, and switched
// off again; a failed download is retried on request.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <mutex>

#include "app_fixture.h"
#include "jellyfin/api.h"
#include "jellyfin/installer.h"
#include "jellyfin/server_info.h"
#include "jellyfin/status.h"
#include "jellyfin/supervisor.h"
#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "support/archive_maker.h"
#include "support/download_stand_in.h"
#include "support/fake_jellyfin.h"
#include "support/wait_for.h"

namespace hostdesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The search goes on after the inserted text, so a replacement that contains the searched text
// doesn't loop. The searched text must not be empty, since that would match at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Tests build an app on a manifest of local downloads, switch Jellyfin on or off through the
// settings and step the clock until a phase is reached. The change hook records what happened on
// the hosting's thread, so the mutex guards both the recorded statuses and the download progress.
class JellyfinHostingTest : public AppFixture {
 protected:
  // Serves the bytes and describes them with their real digest and size, so the installer's checks
  // pass.
  json artifact(const std::string& path, const std::string& bytes) {
    site.serve(path, bytes);
    return {{"url", site.url(path)},
            {"sha256", platform::hex_encode(platform::crypto::sha256(bytes))},
            {"size", bytes.size()},
            {"format", "tar.xz"}};
  }
  // Each call writes to the same path and returns the bytes, so a later call may overwrite the
  // file.
  std::string archive(const std::vector<ArchiveEntry>& entries) {
    const auto p = sandbox_.path("made.tar.xz");
    make_archive(p, "tar.xz", entries, 0);
    return Sandbox::read(p);
  }
  // An App whose installer reads a manifest of this stand-in.
  std::shared_ptr<orchestrator::App> app_with(const json& platform_entry) {
    json m = {{"jellyfin", "12.1"}, {"ffmpeg", "8.1.3-1"}, {"platforms", json::object()}};
    // The entry is filed under the key of the machine running the test, which is where the
    // installer looks for it.
    m["platforms"][std::string(jellyfin::installer::platform_key())] = platform_entry;
    jellyfin::installer::InstallerConfig c;
    c.manifest_text = platform::json::dump(m);
    c.ca_file = ca.write_cert(sandbox_.root()).string();
    auto o = options();
    o.clock = &clock_;
    o.jellyfin_installer = std::move(c);
    o.spawn_jellyfin_supervisor = nullptr;  // the program's own supervisor
    auto app = make_app(std::move(o));
    // The hook is stored in the hosting object itself, so it captures a plain pointer; an owning
    // one would keep the object alive through its own member.
    app->jellyfin()->change_hook = [this, hosting = app->jellyfin().get()] {
      const auto st = hosting->status.get();
      std::lock_guard lock(mutex);
      // Repeats of the current phase are dropped, so many progress changes give one "downloading"
      // entry and tests can compare the exact sequence. A phase entered again after another one is
      // recorded again.
      if (seen.empty() || seen.back().phase != st.phase) seen.push_back(st);
      // The list keeps only the first status of a phase, so later progress with bytes in it is
      // saved separately.
      if (st.phase == "downloading" && st.progress && st.progress->downloaded > 0)
        download_progress = st.progress;
    };
    return app;
  }
  // Goes through the ordinary settings update, with Syncplay off so that only Jellyfin is at work.
  // The HTTPS port is picked anew on each call, so a test that needs it reads it back from the
  // settings.
  bool jellyfin(orchestrator::App& app, bool on) {
    auto s = app.settings();
    s.syncplay.enabled = false;
    s.jellyfin.enabled = on;
    s.jellyfin.http_port = http_port;
    s.jellyfin.https_port = free_tcp_port();
    return run(app.update_settings(s)).has_value();
  }
  // Steps the clock (readiness probes, progress reports, the stop's grace)
  // until the phase is `phase` and the change hook has recorded it (the
  // hook runs after the status is set, on the hosting's thread).
  bool reaches(orchestrator::App& app, std::string_view phase) {
    // The clock moves 100 ms at each poll that isn't there yet, so a timer of 15 s runs out after
    // 150 polls rather than in real time.
    return wait_for(
        [&] {
          if (app.jellyfin()->status.get().phase == phase && last_seen() == phase) return true;
          clock_.advance(100ms);
          return false;
        },
        60s, 2ms);
  }
  std::string last_seen() {
    std::lock_guard lock(mutex);
    return seen.empty() ? std::string() : seen.back().phase;
  }
  // Copies the names under the lock, so the caller can compare them while the hook goes on
  // recording.
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.phase);
    return out;
  }
  fs::path jf() const { return dirs().data / "jellyfin"; }
  std::vector<json> shutdown_requests() const {
    std::vector<json> out;
    for (auto& r : fake_jellyfin_requests(jf() / "log"))
      if (r["path"] == "/System/Shutdown") out.push_back(r);
    return out;
  }

  TestCa ca;
  // Built from the CA, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  DownloadStandIn site{ca};
  std::uint16_t http_port = free_tcp_port();
  std::mutex mutex;
  std::vector<orchestrator::JellyfinStatus> seen;
  std::optional<orchestrator::InstallProgress> download_progress;
};

TEST_F(JellyfinHostingTest, OnInstallsAndRunsTheServerThenOffStopsItWithoutARequest) {
  // An older version, an abandoned staging folder and a stale download are in place before the
  // start; the checks after the install expect all three to be gone.
  sandbox_.write("data/jellyfin/install/12.0/server/jellyfin/jellyfin", "old version");
  sandbox_.write("data/jellyfin/install/.staging-0123456789abcdef0123456789abcdef/x", "left over");
  sandbox_.write("data/jellyfin/downloads/server-old.tar.xz", "stale");
  const auto server = archive(fake_jellyfin_server_entries());
  const auto ffmpeg = archive(ffmpeg_entries());
  auto app = app_with(
      {{"server", artifact("/server.tar.xz", server)}, {"ffmpeg", artifact("/ffmpeg.tar.xz", ffmpeg)}});
  EXPECT_EQ(app->jellyfin_status().pinned_version, "12.1");
  // The 12.0 folder alone doesn't count as installed, because there is no "installed.json" to
  // record it.
  EXPECT_FALSE(app->jellyfin_status().installed_version);

  ASSERT_TRUE(jellyfin(*app, true));
  ASSERT_TRUE(reaches(*app, "running")) << app->jellyfin_status().error.value_or("");
  // The server's name can arrive after the phase has become "running", so it needs a wait of its
  // own.
  ASSERT_TRUE(wait_for([&] { return app->jellyfin_status().server_name.has_value(); }));
  const auto st = app->jellyfin_status();
  const auto starts = fake_jellyfin_starts(jf() / "log");
  // Exactly one start shows that the supervisor didn't launch the server twice, and makes the
  // index below valid.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(st.pid, std::optional<std::uint32_t>(starts[0]["pid"].get<std::uint32_t>()));
  EXPECT_EQ(st.server_name, std::optional<std::string>("Fake Jellyfin"));
  EXPECT_EQ(st.server_id, std::optional<std::string>("f1e2d3c4b5a697887766554433221100"));
  EXPECT_EQ(st.wizard_completed, std::optional<bool>(false));
  EXPECT_EQ(st.installed_version, std::optional<std::string>("12.1"));
  EXPECT_FALSE(st.progress);
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "installing", "starting", "running"}));
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(download_progress);
    // The total covers both archives together, not just the one being fetched.
    EXPECT_EQ(download_progress->total, server.size() + ffmpeg.size());
    EXPECT_EQ(download_progress->stage, "download");
  }

  // What the install left: the record, the version folder with the server
  // and ffmpeg, and nothing of the downloads, 12.0 or the staging folder.
  const auto golden = Sandbox::read(fs::path(HOSTDESK_TEST_DATA_DIR) / "jellyfin/installed.json");
  // The expected record holds a placeholder for the Jellyfin folder, as the sandbox's path isn't
  // known beforehand.
  EXPECT_EQ(Sandbox::read(jf() / "installed.json"), replace_all(golden, "<jellyfin>", jf().string()));
  const auto v = jf() / "install/12.1";
  EXPECT_TRUE(fs::is_regular_file(v / "server/jellyfin/jellyfin"));
  EXPECT_TRUE(fs::is_regular_file(v / "ffmpeg/jellyfin-ffmpeg/ffmpeg"));
  std::vector<std::string> versions;
  for (const auto& e : fs::directory_iterator(jf() / "install"))
    versions.push_back(e.path().filename().string());
  // Comparing the whole listing shows that 12.0 and the staging folder are gone as well as that
  // 12.1 is there.
  EXPECT_EQ(versions, std::vector<std::string>{"12.1"});
  EXPECT_FALSE(fs::exists(jf() / "downloads"));

  // The program and six options with a value each, 13 entries; order counts in the comparison.
  const std::vector<std::string> argv = {(v / "server/jellyfin/jellyfin").string(),
                                         "--datadir",
                                         (jf() / "data").string(),
                                         "--configdir",
                                         (jf() / "config").string(),
                                         "--cachedir",
                                         (jf() / "cache").string(),
                                         "--logdir",
                                         (jf() / "log").string(),
                                         "--webdir",
                                         (v / "server/jellyfin/jellyfin-web").string(),
                                         "--ffmpeg",
                                         (v / "ffmpeg/jellyfin-ffmpeg/ffmpeg").string()};
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_EQ(starts[0]["port"], http_port);

  ASSERT_TRUE(jellyfin(*app, false));
  ASSERT_TRUE(reaches(*app, "off"));
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "installing", "starting", "running",
                                                "stopping", "off"}));
  EXPECT_TRUE(shutdown_requests().empty()) << "no API context, no shutdown request";
  EXPECT_FALSE(app->jellyfin_status().pid);
  EXPECT_TRUE(wait_for([&] { return process_gone(starts[0]["pid"].get<pid_t>()); }));
}

TEST_F(JellyfinHostingTest, WithoutFfmpegSignedInTheStopAsksJellyfinToShutDown) {
  auto app = app_with({{"server", artifact("/server.tar.xz", archive(fake_jellyfin_server_entries()))}});
  ASSERT_TRUE(jellyfin(*app, true));
  ASSERT_TRUE(reaches(*app, "running")) << app->jellyfin_status().error.value_or("");
  const auto starts = fake_jellyfin_starts(jf() / "log");
  ASSERT_EQ(starts.size(), 1u);
  const auto argv = starts[0]["argv"].get<std::vector<std::string>>();
  // Without ffmpeg one option and its value drop out: the program and five pairs make 11. Four
  // pairs come before "--webdir", so it is at index 1 + 4 * 2 = 9.
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[9], "--webdir");
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--ffmpeg"), 0);

  // A sign-in: the token is kept and becomes the stop's API context, the
  // user is recorded, the server's facts are read again.
  const jellyfin::api::JellyfinApi anonymous(http_port, app->settings().jellyfin.device_id, std::nullopt);
  auto signed_in = run(jellyfin::api::authenticate_by_name(anonymous, "admin", "secret"));
  ASSERT_TRUE(signed_in) << signed_in.error().text;
  // The name is cleared first, so finding it again below proves that the refresh asked the server.
  app->jellyfin()->update([](orchestrator::JellyfinStatus& s) { s.server_name.reset(); });
  auto completed = run(app->store_jellyfin_session(http_port, *signed_in));
  ASSERT_TRUE(completed) << completed.error();
  run(jellyfin::refresh_server_info(*app->jellyfin(), http_port));
  EXPECT_EQ(app->jellyfin_token(), std::optional<std::string>("fake-access-token"));
  EXPECT_EQ(app->settings().jellyfin.admin_user, std::optional<std::string>("admin"));
  EXPECT_EQ(app->settings().jellyfin.admin_user_id, std::optional<std::string>("u-admin"));
  EXPECT_EQ(app->jellyfin_status().server_name, std::optional<std::string>("Fake Jellyfin"));
  ASSERT_TRUE(app->jellyfin()->api());
  EXPECT_EQ(app->jellyfin()->api()->token(), std::optional<std::string>("fake-access-token"));
  EXPECT_EQ(app->jellyfin()->api()->port(), http_port);

  ASSERT_TRUE(jellyfin(*app, false));
  ASSERT_TRUE(reaches(*app, "off"));
  const auto reqs = shutdown_requests();
  // Signed in, the stop sends one shutdown request, and the token in its header shows that it used
  // the stored session. The test above has no session and expects none.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0]["authorization"].get<std::string>().find("Token=\"fake-access-token\""),
            std::string::npos);
}

TEST_F(JellyfinHostingTest, RetryStartsANewAttemptAfterAFailedDownload) {
  // The 404 fails the download before the digest or size in the manifest can matter.
  site.serve("/server.tar.xz", "", {.status = 404});
  auto app = app_with({{"server",
                        {{"url", site.url("/server.tar.xz")},
                         {"sha256", std::string(64, '0')},
                         {"size", 10},
                         {"format", "tar.xz"}}}});
  ASSERT_TRUE(jellyfin(*app, true));
  // This waits without stepping the clock, unlike reaches(), so the second request below comes
  // from the retry call and not from a timer on that clock.
  ASSERT_TRUE(wait_for([&] { return app->jellyfin_status().phase == "error"; }));
  EXPECT_TRUE(app->jellyfin_status().error.value_or("").starts_with("Jellyfin download failed: "));
  EXPECT_EQ(site.requests("/server.tar.xz"), 1);
  app->jellyfin_retry();
  EXPECT_TRUE(wait_for([&] { return site.requests("/server.tar.xz") == 2; }));
  // The retry leaves the wanted configuration as it was, with the same two ports.
  EXPECT_EQ(app->jellyfin()->wanted.get(),
            (orchestrator::JellyfinRunConfig{http_port, app->settings().jellyfin.https_port}));
}

TEST_F(JellyfinHostingTest, AJellyfinStillStoppingWhenTheShutdownWaitEndsIsKilledWithItsGroup) {
  // The server is put in place and recorded as installed beforehand, so the served "unused" bytes
  // only fill the manifest entry and no real archive is needed.
  const auto rec = install_fake_jellyfin(jf() / "install/12.1", false);
  ASSERT_TRUE(jellyfin::installer::save_installed(jf(), rec));
  // Neither the server nor its child ends on SIGTERM. The child is there to show that the kill
  // reaches the whole process group and not just the server.
  configure_fake_jellyfin(jf() / "config", {{"ignore_sigterm", true}, {"child_ignoring_sigterm", true}});
  auto app = app_with({{"server", artifact("/server.tar.xz", "unused")}});
  ASSERT_TRUE(jellyfin(*app, true));
  ASSERT_TRUE(reaches(*app, "running"));
  ASSERT_TRUE(wait_for([&] { return fake_jellyfin_child(jf() / "log").has_value(); }));
  // Both pids are taken while the server runs, because the status no longer holds one after the
  // stop.
  const pid_t child = *fake_jellyfin_child(jf() / "log");
  const pid_t server = static_cast<pid_t>(*app->jellyfin_status().pid);

  // The stop waits 15 s for the SIGTERM it sent; the shutdown waits 1 s.
  std::atomic<bool> done{false};
  // The shutdown runs on the runtime's executor so that this thread stays free to step the clock.
  // The coroutine refers to local variables, so the test waits for `done` before it goes on.
  boost::asio::co_spawn(
      runtime_.executor(),
      [&]() -> platform::Task<void> {
        co_await app->shutdown({}, {.overall = 2s, .jellyfin_wait = 1s});
        done = true;
      },
      boost::asio::detached);
  // The clock stands still until the stop has begun, so the steps below count against the
  // shutdown's wait.
  ASSERT_TRUE(wait_for([&] { return app->jellyfin_status().phase == "stopping"; }));
  // At 10 ms a step the 1 s wait ends after about 100 steps, while the stop's own 15 s would take
  // 1500. The shutdown's limit therefore comes first and has to end the processes.
  ASSERT_TRUE(wait_for([&] {
    if (done) return true;
    clock_.advance(10ms);
    return false;
  }));
  EXPECT_TRUE(wait_for([&] { return process_gone(server) && process_gone(child); }));
}

}  // namespace
}  // namespace hostdesk::test
