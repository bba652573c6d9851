#pragma once
// Fetching one pinned archive into the downloads folder (through the checked
// download of platform/http), with install progress counted across both
// archives of an install, and its publication into the Jellyfin status.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "jellyfin/install_record.h"
#include "jellyfin/status.h"
#include "platform/clock.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::jellyfin::installer {

// Progress reports are at least this far apart (plus one at each end).
inline constexpr auto kProgressEvery = std::chrono::milliseconds(250);

using ProgressFn = std::function<void(const InstallProgress&)>;

// The download client: the program's User-Agent, 20 s to connect, no overall
// limit, the stall limit of `config`, redirects followed.
Result<std::shared_ptr<platform::http::Client>> download_client(const InstallerConfig& config);

// "server.tar.xz", "ffmpeg.zip", ... in `downloads`.
std::filesystem::path destination(const std::filesystem::path& downloads, std::string_view kind,
                                  const Artifact& artifact);

struct DownloadJob {
  Artifact artifact;
  std::filesystem::path destination;
  std::uint64_t offset = 0;  // bytes of the archives before this one
  std::uint64_t total = 0;   // bytes of all archives of the install
};

// A kept file of the right size and digest is used without a request and
// without a report. Reports are `offset + bytes` of `total`, stage "download".
platform::Task<Result<void>> download(std::shared_ptr<const platform::http::Client> client, DownloadJob job,
                                      ProgressFn progress, const platform::Clock& clock,
                                      std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// Stores the progress; stage "extract" also sets the phase "installing".
void set_progress(JellyfinHosting& hosting, const InstallProgress& progress);

}  // namespace hostdesk::jellyfin::installer
