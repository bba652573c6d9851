// The Jellyfin install (download over HTTPS, SHA-256 and size check, tar.xz
// unpack, move into place) beside the same steps done by the usual tools:
// curl -o, sha256sum and tar xJf, of the same file from the same server, in
// one run. Prints wall time, MB/s (of the archive) and CPU seconds of each,
// and the ratios. bench/jellyfin_install.sh makes the archive and the
// certificates and starts nginx; run that.
//
//   bench_jellyfin_install --url URL --sha256 HEX --size BYTES --ca CA.pem --dir SCRATCH [--rounds 2]
//
// Traffic goes to 127.0.0.1 only.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness/load_process.h"
#include "jellyfin/installer.h"
#include "platform/json.h"
#include "support/http_test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace installer = hostdesk::jellyfin::installer;
using Clock = std::chrono::steady_clock;

struct Figures {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, user + system
};

double secs(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Runs a command to its end; its wall and CPU time.
Figures run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (%d)\n", argv[0], status);
    std::exit(1);
  }
  return {std::chrono::duration<double>(Clock::now() - t0).count(), secs(u.ru_utime) + secs(u.ru_stime)};
}

Figures anchor(const std::string& url, const std::string& ca, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  const std::string file = (dir / "server.tar.xz").string();
  const auto a = run_tool({"curl", "-s", "-f", "--cacert", ca, "-o", file, url});
  const auto b = run_tool({"sha256sum", file});
  const auto c = run_tool({"tar", "xJf", file, "-C", (dir / "out").string()});
  std::printf(
      "  anchor steps: curl %.2f s (CPU %.2f), sha256sum %.2f s (CPU %.2f), tar xJf %.2f s (CPU %.2f)\n",
      a.wall, a.cpu, b.wall, b.cpu, c.wall, c.cpu);
  return {a.wall + b.wall + c.wall, a.cpu + b.cpu + c.cpu};
}

Figures ours(const std::string& url, const std::string& sha256, std::uint64_t size, const std::string& ca,
             const fs::path& dir) {
  fs::remove_all(dir);
  installer::InstallerConfig config;
  hostdesk::platform::json::Json artifact = hostdesk::platform::json::Json::object();
  artifact["url"] = url;
  artifact["sha256"] = sha256;
  artifact["size"] = size;
  artifact["format"] = "tar.xz";
  hostdesk::platform::json::Json m = hostdesk::platform::json::Json::object();
  m["jellyfin"] = "12.1";
  m["ffmpeg"] = "8.1.3-1";
  m["platforms"][std::string(installer::platform_key())]["server"] = artifact;
  config.manifest_text = hostdesk::platform::json::dump(m);
  config.ca_file = ca;
  config.managed_by = std::nullopt;
  hostdesk::test::IoThreads io(2);
  // When each stage was first reported, for the split of the wall time.
  std::map<std::string, Clock::time_point> stages;
  std::mutex stages_mutex;
  installer::ProgressFn progress = [&](const hostdesk::orchestrator::InstallProgress& p) {
    std::lock_guard lock(stages_mutex);
    stages.try_emplace(p.stage, Clock::now());
  };
  const double cpu0 = self_cpu();
  const auto t0 = Clock::now();
  auto installed = io.run(
      installer::ensure_installed(dir / "jellyfin", config, progress, hostdesk::platform::system_clock()));
  const auto t1 = Clock::now();
  const Figures f{std::chrono::duration<double>(t1 - t0).count(), self_cpu() - cpu0};
  {
    std::lock_guard lock(stages_mutex);
    std::printf("  install stages from the start:");
    for (const auto& [name, at] : stages)
      std::printf(" %s at %.2f s,", name.c_str(), std::chrono::duration<double>(at - t0).count());
    std::printf(" done at %.2f s\n", std::chrono::duration<double>(t1 - t0).count());
  }
  if (!installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
    std::exit(1);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, sha256, ca, dir;
  std::uint64_t size = 0;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--url") url = argv[i + 1];
    if (a == "--sha256") sha256 = argv[i + 1];
    if (a == "--size") size = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--ca") ca = argv[i + 1];
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (url.empty() || sha256.empty() || size == 0 || ca.empty() || dir.empty()) {
    std::fprintf(stderr,
                 "usage: %s --url URL --sha256 HEX --size BYTES --ca CA.pem --dir SCRATCH [--rounds N]\n",
                 argv[0]);
    return 2;
  }
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("archive %.1f MB, %d rounds (load %.2f)\n", mb, rounds, hostdesk::bench::load_average());
  std::printf("%-8s %8s %8s %8s\n", "", "wall s", "MB/s", "CPU s");
  for (int r = 0; r < rounds; ++r) {
    const auto a = anchor(url, ca, fs::path(dir) / "anchor");
    const auto o = ours(url, sha256, size, ca, fs::path(dir) / "ours");
    std::printf("%-8s %8.2f %8.1f %8.2f\n", "anchor", a.wall, mb / a.wall, a.cpu);
    std::printf("%-8s %8.2f %8.1f %8.2f\n", "install", o.wall, mb / o.wall, o.cpu);
    std::printf("ratio install/anchor: MB/s %.2f (goal >= 0.9), CPU %.2f\n", a.wall / o.wall, o.cpu / a.cpu);
  }
  fs::remove_all(fs::path(dir) / "anchor");
  fs::remove_all(fs::path(dir) / "ours");
  return 0;
}
