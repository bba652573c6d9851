/*
 * Builds the HTTP client and target path for an archive, downloads it with its size and digest
 * checked, and reports progress counted over the whole install. download() reports through a
 * throttled callback while bytes arrive and once more, unthrottled, on completion; set_progress()
 * stores such a report in the shared status.
 */
#include "jellyfin/download.h"

#include <mutex>

#include "platform/http/verified_download.h"
#include "syncplay/mux/mux.h"

namespace hostdesk::jellyfin::installer {

namespace http = platform::http;

Result<std::shared_ptr<http::Client>> download_client(const InstallerConfig& config) {
  http::ClientConfig cfg;
  cfg.user_agent = std::string(syncplay::mux::kUserAgent);
  cfg.ca_file = config.ca_file;
  cfg.connect_timeout = config.connect_timeout;
  cfg.stall_timeout = config.stall_timeout;
  cfg.follow_redirects = true;
  return http::Client::create(std::move(cfg));
}

std::filesystem::path destination(const std::filesystem::path& downloads, std::string_view kind,
                                  const Artifact& artifact) {
  // The name holds no version or digest: archives of the same kind and format share one path, and
  // only the size and digest tell them apart.
  return downloads / (std::string(kind) + "." + artifact.format);
}

// `clock` is captured by reference and must outlive the transfer.
platform::Task<Result<void>> download(std::shared_ptr<const http::Client> client, DownloadJob job,
                                      ProgressFn progress, const platform::Clock& clock,
                                      std::shared_ptr<const std::atomic<bool>> cancel) {
  // The transfer thread reports; the throttle state lives with it.
  struct Throttle {
    std::mutex mutex;
    platform::MonoTime last;
  };
  auto throttle = std::make_shared<Throttle>();
  // Starting from now holds back the first report until more than 250 ms have passed.
  throttle->last = clock.now_mono();
  const auto offset = job.offset;
  const auto total = job.total;
  http::VerifiedDownloadOptions opts;
  opts.cancel = std::move(cancel);
  opts.progress = [throttle, progress, offset, total, &clock](std::uint64_t done) {
    const auto now = clock.now_mono();
    {
      std::lock_guard lock(throttle->mutex);
      if (now - throttle->last <= kProgressEvery) return;
      throttle->last = now;
    }
    if (progress) progress(InstallProgress{offset + done, total, "download"});
  };
  http::VerifiedFile file{job.artifact.url, job.destination, job.artifact.size, job.artifact.sha256};
  auto done = co_await http::download_verified_async(std::move(client), std::move(file), std::move(opts));
  if (!done) co_return fail(done.error());
  // The throttle may have swallowed the last report, so the full size is sent here.
  if (*done == http::VerifiedOutcome::downloaded && progress)
    progress(InstallProgress{offset + job.artifact.size, total, "download"});
  co_return Result<void>{};
}

void set_progress(JellyfinHosting& hosting, const InstallProgress& progress) {
  hosting.update([&](JellyfinStatus& s) {
    s.progress = progress;
    if (progress.stage == "extract") s.phase = kPhaseInstalling;
  });
}

}  // namespace hostdesk::jellyfin::installer
