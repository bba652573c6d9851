// The self-update's download as the program runs it: the feed check, the
// signature check, the download with its streaming SHA-256 into the kept
// file, timed and with the process's peak resident memory before and after.
// bench/update_download.sh runs it against nginx over HTTPS on loopback,
// next to curl -o, sha256sum and openssl pkeyutl -verify on the same file.
//
//   bench_update_download --feed URL --ca FILE --key BASE64 --staging DIR

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/version.h"
#include "updates/updater.h"

namespace {

using namespace hostdesk;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need : {"--feed", "--ca", "--key", "--staging"}) {
    if (!args.count(need)) {
      std::fprintf(stderr, "usage: %s --feed URL --ca FILE --key BASE64 --staging DIR\n", argv[0]);
      return 2;
    }
  }
  platform::Runtime runtime(2);
  updates::UpdaterConfig config;
  config.feed = {args["--feed"], args["--ca"]};
  config.public_key = args["--key"];
  config.machine = updates::machine_name();
  config.current_version = "0.0.1";
  config.staging = args["--staging"];
  auto updater = updates::Updater::create(config);

  const std::uint64_t rss_before = status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t pieces = 0;
  auto job = [&]() -> platform::Task<Result<updates::PendingDownload>> {
    auto offer = co_await updater->check();
    if (!offer) co_return fail(offer.error());
    if (!*offer) co_return fail("the feed offers nothing newer");
    updates::DownloadProgress progress = [&](std::uint64_t, std::optional<std::uint64_t>) { ++pieces; };
    co_return co_await updater->download(std::move(**offer), std::move(progress));
  };
  auto future = boost::asio::co_spawn(runtime.executor(), job(), boost::asio::use_future);
  auto kept = future.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!kept) {
    std::fprintf(stderr, "update download failed: %s\n", kept.error().c_str());
    return 1;
  }
  const std::uint64_t peak = status_kib("VmHWM");
  const double size = static_cast<double>(kept->release.size);
  const double growth = peak > rss_before ? static_cast<double>(peak - rss_before) * 1024.0 : 0.0;
  fmt::print("hostdesk_seconds={:.3f} hostdesk_mb_per_s={:.1f} pieces={} peak_rss_growth_mib={:.1f} "
             "rss_growth_per_file_size={:.3f}\n",
             secs, size / secs / 1e6, pieces, growth / (1 << 20), growth / size);
  return 0;
}
