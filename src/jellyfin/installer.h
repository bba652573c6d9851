#pragma once
// The install sequence: pick this platform's archives, download them,
// unpack them into a staging folder on the blocking pool, move it into place
// as the version folder, write "installed.json" and clear what is no longer
// needed (downloads, older versions, leftover staging folders).

#include <atomic>
#include <filesystem>
#include <memory>

#include "jellyfin/download.h"
#include "jellyfin/install_record.h"
#include "platform/clock.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::jellyfin::installer {

struct InstallJob {
  std::filesystem::path staging;
  std::filesystem::path server_archive;
  std::string server_format;
  std::filesystem::path target;
  std::optional<std::pair<std::filesystem::path, std::string>> ffmpeg_archive;
  std::optional<std::string> ffmpeg_name;
  // Set by a caller that gave up: the unpack stops within a block.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Blocking. One job at a time in the process: a job a caller gave up on
// ends (at its next block, once cancelled) before the next one starts. The
// staging folder is removed when the job fails. An unpack that runs out of
// space fails with a text naming the install folder and its free space,
// and records in `config` what the next one needs.
Result<Installed> install_blocking(const InstallJob& job, const InstallerConfig& config);

// The current install, or a new one. `cancel` (set by a caller that gave up)
// stops a download or an unpack in progress. While the install folder has
// no more free space than an unpack that ran out of it had, nothing is
// downloaded or unpacked and the text says what is missing.
platform::Task<Result<Installed>> ensure_installed(std::filesystem::path jellyfin_dir,
                                                   const InstallerConfig& config, ProgressFn progress,
                                                   const platform::Clock& clock,
                                                   std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

}  // namespace hostdesk::jellyfin::installer
