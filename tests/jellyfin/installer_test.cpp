// The install sequence against the download stand-in with archives made at
// test time: the folder layout afterwards, progress over both archives, the
// snap and platform refusals, and failures that keep the downloads.
#include "jellyfin/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/crypto/digest.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "support/archive_maker.h"
#include "support/download_stand_in.h"
#include "support/http_test_server.h"
#include "support/own_mounts.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace hostdesk::jellyfin::installer {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

class Installer : public ::testing::Test {
 protected:
  test::Sandbox box{false};
  test::TestCa ca;
  test::DownloadStandIn site{ca};
  test::IoThreads io;
  platform::ManualClock clock;
  fs::path dir = box.path("data/jellyfin");
  std::mutex mutex;
  std::vector<InstallProgress> reports;

  // Serves `bytes` at `path` and returns its manifest artifact.
  Json artifact(const std::string& path, const std::string& bytes, const std::string& format = "tar.xz") {
    site.serve(path, bytes);
    Json a = Json::object();
    a["url"] = site.url(path);
    a["sha256"] = platform::hex_encode(platform::crypto::sha256(bytes));
    a["size"] = bytes.size();
    a["format"] = format;
    return a;
  }
  std::string archive(const std::vector<test::ArchiveEntry>& entries, const std::string& format = "tar.xz") {
    const auto p = box.path("made." + format);
    test::make_archive(p, format, entries);
    return test::Sandbox::read(p);
  }
  InstallerConfig config(const Json& entry, const std::string& key = "linux-x86_64") {
    InstallerConfig c;
    Json m = Json::object();
    m["jellyfin"] = "12.1";
    m["ffmpeg"] = "8.1.3-1";
    m["platforms"][key] = entry;
    c.manifest_text = platform::json::dump(m);
    c.ca_file = ca.write_cert(box.root()).string();
    c.managed_by = std::nullopt;
    return c;
  }
  Result<Installed> install(const InstallerConfig& c) {
    ProgressFn progress = [this](const InstallProgress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
    return io.run(ensure_installed(dir, c, progress, clock));
  }
};

TEST_F(Installer, InstallsTheServerAndFfmpegAndClearsWhatIsNoLongerNeeded) {
  const auto server = archive(test::server_entries());
  const auto ffmpeg = archive(test::ffmpeg_entries());
  const auto cfg =
      config({{"server", artifact("/s.tar.xz", server)}, {"ffmpeg", artifact("/f.tar.xz", ffmpeg)}});
  box.write("data/jellyfin/install/12.0/server/jellyfin", "old");
  box.write("data/jellyfin/install/.staging-0123456789abcdef0123456789abcdef/x", "left over");
  box.write("data/jellyfin/install/12.1/server/half", "incomplete");

  auto rec = install(cfg);
  ASSERT_TRUE(rec) << rec.error();
  const auto v = dir / "install" / "12.1";
  EXPECT_EQ(*rec, (Installed{"12.1", "8.1.3-1", v / "server/jellyfin/jellyfin",
                             v / "server/jellyfin/jellyfin-web", v / "ffmpeg/jellyfin-ffmpeg/ffmpeg"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "install")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"12.1"});
  EXPECT_FALSE(fs::exists(v / "server/half"));
  EXPECT_FALSE(fs::exists(dir / "downloads"));
  EXPECT_EQ(load_installed(dir, cfg), rec);

  // Every report counts across both archives; the ffmpeg ones start at the
  // server's size; the last download report is the total, then "extract".
  const std::uint64_t total = server.size() + ffmpeg.size();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.back(), (InstallProgress{total, total, "extract"}));
  EXPECT_EQ(reports[reports.size() - 2], (InstallProgress{total, total, "download"}));
  EXPECT_EQ(reports[0], (InstallProgress{server.size(), total, "download"}));
  for (const auto& r : reports) EXPECT_EQ(r.total, total);

  // Installed: a second call downloads nothing.
  reports.clear();
  ASSERT_TRUE(install(cfg));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(site.requests("/s.tar.xz"), 1);
}

TEST_F(Installer, ABundledFfmpegThatIsMissingMeansNoFfmpeg) {
  const auto cfg = config({{"server", artifact("/s.zip", archive(test::server_entries(), "zip"), "zip")},
                           {"bundled_ffmpeg", "ffmpeg.exe"}});
  auto rec = install(cfg);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->ffmpeg, std::nullopt);
  EXPECT_NE(test::Sandbox::read(dir / "installed.json").find("\"ffmpeg\": null"), std::string::npos);
}

TEST_F(Installer, RefusalsAndFailuresGiveTheirTexts) {
  const auto good = archive(test::server_entries());
  const auto no_web = archive({{.name = "jellyfin/jellyfin", .data = "x", .mode = 0755},
                               {.name = "jellyfin/jellyfin-web/main.js", .data = "x"}});
  const auto no_exe = archive({{.name = "jellyfin/jellyfin-web/index.html", .data = "x"}});
  struct Case {
    std::string name;
    InstallerConfig cfg;
    std::string want;
    bool downloads_kept;
  };
  auto snap = config({{"server", artifact("/snap.tar.xz", good)}});
  snap.managed_by = "snap";
  snap.executable = box.path("nowhere/bin/corvanithhostdesk");
  auto gone = config({{"server", artifact("/s.tar.xz", good)}});
  site.serve("/s.tar.xz", "", {.status = 404});
  const std::vector<Case> cases = {
      {"snap", snap, std::string(kSnapMissing), false},
      {"platform", config({{"server", artifact("/p.tar.xz", good)}}, "linux-riscv64"),
       "Jellyfin is not available for this platform (linux-x86_64)", false},
      {"no web", config({{"server", artifact("/w.tar.xz", no_web)}}), "jellyfin-web not found in the archive",
       true},
      {"no exe", config({{"server", artifact("/e.tar.xz", no_exe)}}),
       "jellyfin executable not found in the archive", true},
      {"no ffmpeg",
       config({{"server", artifact("/g.tar.xz", good)}, {"ffmpeg", artifact("/nf.tar.xz", good)}}),
       "ffmpeg not found in the jellyfin-ffmpeg archive", true},
      {"format", config({{"server", artifact("/t.tgz", good, "tar.gz")}}),
       "unsupported archive format tar.gz", true},
      {"404", gone, "download failed: HTTP status 404 Not Found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    auto r = install(c.cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
    EXPECT_FALSE(fs::exists(dir / "installed.json"));
    EXPECT_EQ(fs::exists(dir / "downloads"), c.downloads_kept);
    if (fs::exists(dir / "install")) {
      for (const auto& e : fs::directory_iterator(dir / "install")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << e.path();
      }
    }
  }
  EXPECT_EQ(site.requests("/snap.tar.xz"), 0);
  EXPECT_EQ(site.requests("/p.tar.xz"), 0);
}

// The Jellyfin folder on a tmpfs of 8 MiB and a server archive holding
// 16 MiB: the unpack fails naming the folder and its free space, later
// tries unpack nothing (and download nothing) until the folder has more
// room than the failed one had, then it installs.
TEST_F(Installer, AnUnpackShortOfSpaceWaitsForMoreRoom) {
  HOSTDESK_WITH_OWN_MOUNTS();
  test::TmpfsMount small(dir, "size=8m");
  ASSERT_TRUE(small.ok());
  const auto cfg = config(
      {{"server",
        artifact("/s.tar.xz", archive(test::server_entries(
                                  {{.name = "jellyfin/big.bin", .data = std::string(16 << 20, '\0')}})))}});
  const std::string folder = (dir / "install").string();

  auto r = install(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("not enough space in " + folder + " to unpack Jellyfin (")) << r.error();
  EXPECT_NE(r.error().find(" MiB free; the unpack stopped after writing "), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_empty(dir / "install"));
  EXPECT_TRUE(fs::exists(dir / "downloads"));

  for (int attempt = 0; attempt < 2; ++attempt) {
    r = install(cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("waiting for more free space in " + folder + " to unpack Jellyfin ("))
        << r.error();
    EXPECT_NE(r.error().find(" MiB free, more than "), std::string::npos) << r.error();
  }
  EXPECT_EQ(site.requests("/s.tar.xz"), 1);

  ASSERT_TRUE(small.remount("size=64m"));
  r = install(cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::file_size(dir / "install/12.1/server/jellyfin/big.bin"), 16u << 20);
  EXPECT_EQ(site.requests("/s.tar.xz"), 1);
}

// An unpack whose caller gave up without cancelling it runs to its end; the
// next one waits for it, so the older job cannot replace the newer version folder after the
// newer job put it in place. The older archive comes through a pipe that is
// fed only once the newer job is seen waiting.
TEST_F(Installer, OneUnpackRunsAtATime) {
  const auto cfg = config({{"server", artifact("/s.tar.xz", archive(test::server_entries()))}});
  const std::string older = archive(test::server_entries({{.name = "jellyfin/which", .data = "older"}}));
  const auto newer = box.path("newer.tar.xz");
  test::make_archive(newer, "tar.xz", test::server_entries({{.name = "jellyfin/which", .data = "newer"}}));
  const auto pipe = box.path("older.tar.xz");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Held open for writing, so the job's opens of the pipe do not block.
  const int feed = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  const fs::path target = dir / "install" / "12.1";
  auto job = [&](const fs::path& archive, const std::string& staging) {
    InstallJob j;
    j.staging = dir / "install" / (std::string(kStagingPrefix) + staging);
    j.server_archive = archive;
    j.server_format = "tar.xz";
    j.target = target;
    return j;
  };

  std::optional<Result<Installed>> first, second;
  std::thread older_job([&] { first = install_blocking(job(pipe, "older"), cfg); });
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(dir / "install" / ".staging-older" / "server"); }));
  std::atomic<pid_t> newer_tid{0};
  std::atomic<bool> newer_done{false};
  std::thread newer_job([&] {
    newer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    second = install_blocking(job(newer, "newer"), cfg);
    newer_done = true;
  });
  // The newer job blocks on the job lock (a futex wait), or, were there no
  // such lock, finishes on its own.
  const auto waiting = [&] {
    if (newer_done) return true;
    if (newer_tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(newer_tid.load()) + "/syscall");
    std::string number;
    in >> number;
    return number == std::to_string(SYS_futex);
  };
  EXPECT_TRUE(test::wait_for(waiting));
  EXPECT_FALSE(newer_done);
  EXPECT_FALSE(fs::exists(dir / "install" / ".staging-newer"));

  ASSERT_EQ(::write(feed, older.data(), older.size()), static_cast<ssize_t>(older.size()));
  ::close(feed);
  older_job.join();
  newer_job.join();
  ASSERT_TRUE(first && *first) << (first ? first->error() : "no result");
  ASSERT_TRUE(second && *second) << (second ? second->error() : "no result");
  EXPECT_EQ(test::Sandbox::read(target / "server/jellyfin/which"), "newer");
}

}  // namespace
}  // namespace hostdesk::jellyfin::installer
