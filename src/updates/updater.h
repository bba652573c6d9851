#pragma once
// The program's own updater: the release feed check, the signed download and
// the replacement of the program file.
//
//   auto updater = Updater::create(default_updater_config(endpoints, kind, data_dir));
//   auto offer = co_await updater->check();          // none: nothing newer
//   auto kept = co_await updater->download(**offer, progress);
//   auto replaced = updater->install(*kept);          // blocking
//
// A check reads the feed (30 s at most) and offers only a version strictly
// newer than the running one. A download first checks the release's
// signature over its version, kind, machine, size and digest, refuses sizes
// over kMaxUpdateBytes, then fetches the file through the verified download
// (stopped past the announced size, failed after 30 s without a byte or when
// less than 1 MiB arrived in 5 minutes, ended at once by stop(), kept only
// when size and SHA-256 match). An install copies the kept file next to the
// program, checking its size and digest again, lets the copy answer "--help",
// keeps the current file beside it (restart_trial.h) and only then renames
// the copy over the program.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/endpoints.h"
#include "platform/clock.h"
#include "platform/http/client.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"
#include "updates/release.h"
#include "updates/update_state.h"

namespace hostdesk::updates {

// Downloads larger than this are refused, whatever the feed announces.
inline constexpr std::uint64_t kMaxUpdateBytes = 256ull << 20;
inline constexpr std::chrono::milliseconds kFeedTimeout{30'000};
inline constexpr std::chrono::milliseconds kDownloadStallTimeout{30'000};
inline constexpr std::chrono::milliseconds kStartCheckLimit{10'000};
// The slowest download kept going: at least kMinPaceBytes in every
// kMinPaceWindow.
inline constexpr std::uint64_t kMinPaceBytes = 1 << 20;
inline constexpr std::chrono::minutes kMinPaceWindow{5};
inline constexpr std::string_view kTooSlow = "less than 1 MiB arrived in 5 minutes";
// Where the verified download is kept, below the data folder.
inline constexpr std::string_view kStagingFolder = "updates";
// The public half of the key releases are signed with (base64 of 32 bytes).
inline constexpr std::string_view kReleaseKey = "2EdQBH81BXvPryW4pVCy8MeJUsBRSfFFkM2xauXkmvY=";
// Set by the AppImage runtime to the AppImage's own path.
inline constexpr std::string_view kAppImageVariable = "APPIMAGE";

struct UpdaterConfig {
  config::Endpoint feed;
  std::string public_key = std::string(kReleaseKey);  // base64 of 32 bytes
  std::string kind = "unknown";                       // package_kind_name()
  std::string machine;                                // as `uname -m` prints it
  std::string current_version;
  std::filesystem::path staging;  // folder of the kept download
  std::filesystem::path program;  // the file an install replaces
  std::chrono::milliseconds feed_timeout = kFeedTimeout;
  std::chrono::milliseconds stall_timeout = kDownloadStallTimeout;
  std::uint64_t max_size = kMaxUpdateBytes;
  std::chrono::milliseconds start_limit = kStartCheckLimit;
  // Times the download's pace; unset: the system clock.
  const platform::Clock* clock = nullptr;
};

// The pace rule of a download: it fails once a whole kMinPaceWindow passed
// (from the start, or from the last time kMinPaceBytes more had arrived)
// with less than kMinPaceBytes. Not thread-safe: one transfer asks it.
class DownloadPace {
 public:
  explicit DownloadPace(platform::MonoTime start) : mark_time_(start) {}
  // None while the pace holds; kTooSlow once it does not.
  std::optional<std::string> check(std::uint64_t done, platform::MonoTime now);

 private:
  platform::MonoTime mark_time_;
  std::uint64_t mark_bytes_ = 0;
};

// "appimage", "nsis", "deb", "rpm", "msi" or "unknown".
std::string package_kind_name(PackageKind kind);
// AppImage when APPIMAGE is set (non-empty), else unknown.
PackageKind detect_package_kind();
// This computer's machine name (uname's), "unknown" when it cannot be read.
std::string machine_name();
// The file an install replaces: APPIMAGE when set, else the running executable.
std::filesystem::path program_file();

// The program's configuration: the feed and key of `endpoints` (a test key
// there is logged at warn), this build's version, the program file and the
// staging folder below `data_dir`.
UpdaterConfig default_updater_config(const config::Endpoints& endpoints, PackageKind kind,
                                     const std::filesystem::path& data_dir);

// A verified download kept for installing.
struct PendingDownload {
  Release release;
  std::filesystem::path file;
};

// Called for every received piece: its length and the announced total.
using DownloadProgress = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  static std::shared_ptr<Updater> create(UpdaterConfig config);

  // None when the feed offers nothing newer than the running version.
  platform::Task<Result<std::optional<Release>>> check() const;
  // The verified file, or the reason; a failure keeps no file.
  platform::Task<Result<PendingDownload>> download(Release release, DownloadProgress progress) const;
  // Blocking. Replaces the program file with the kept download, keeping the
  // current one under previous_path(); returns the path it replaced.
  Result<std::filesystem::path> install(const PendingDownload& pending) const;
  // Ends a download under way and every later one ("download interrupted:
  // The download was cancelled"): the program is quitting. Any thread.
  void stop() const { stopped_->store(true); }

  const UpdaterConfig& config() const { return config_; }

 private:
  explicit Updater(UpdaterConfig config);
  UpdaterConfig config_;
  std::shared_ptr<platform::http::Client> client_;
  std::optional<std::string> client_error_;
  const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace hostdesk::updates
