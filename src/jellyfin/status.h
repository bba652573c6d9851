#pragma once
// Publishing the Jellyfin status, and Jellyfin's own four folders.

#include <filesystem>
#include <string>
#include <string_view>

#include "orchestrator/jellyfin_hosting.h"
#include "platform/result.h"

namespace hostdesk::jellyfin {

using orchestrator::InstallProgress;
using orchestrator::JellyfinHosting;
using orchestrator::JellyfinRunConfig;
using orchestrator::JellyfinStatus;

inline constexpr std::string_view kLogTarget = "jellyfin";

inline constexpr std::string_view kPhaseOff = "off";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseStopping = "stopping";
inline constexpr std::string_view kPhaseError = "error";

// Logs the warning "Jellyfin" with `error`, then publishes phase "error"
// with the message, no pid and no progress.
void set_error_status(JellyfinHosting& hosting, std::string message);

bool is_running(const JellyfinHosting& hosting);

struct JellyfinFolders {
  std::filesystem::path data, config, cache, log;
};
JellyfinFolders folders(const std::filesystem::path& jellyfin_dir);
// Creates data, config, cache and log in that order; stops at the first
// failure and returns the system's text.
Result<void> create_folders(const JellyfinFolders& f);

}  // namespace hostdesk::jellyfin
