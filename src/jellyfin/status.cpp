/*
 * Publishes failures to the shared Jellyfin status and lays out the four folders under one
 * directory.
 */
#include "jellyfin/status.h"

#include "logging/log.h"
#include "platform/fs.h"

namespace hostdesk::jellyfin {

void set_error_status(JellyfinHosting& hosting, std::string message) {
  // Logged first, because the update below moves the message away.
  log::warn(kLogTarget, "Jellyfin", {{"error", message}});
  hosting.update([&](JellyfinStatus& s) {
    s.phase = kPhaseError;
    s.error = std::move(message);
    s.pid.reset();
    s.progress.reset();
  });
}

bool is_running(const JellyfinHosting& hosting) { return hosting.status.get().phase == kPhaseRunning; }

JellyfinFolders folders(const std::filesystem::path& dir) {
  return {dir / "data", dir / "config", dir / "cache", dir / "log"};
}

Result<void> create_folders(const JellyfinFolders& f) {
  for (const auto* p : {&f.data, &f.config, &f.cache, &f.log}) {
    std::error_code ec;
    // A folder that already exists is no error, so this can be repeated before each start.
    std::filesystem::create_directories(*p, ec);
    if (ec) return fail(platform::fs::error_text(ec));
  }
  return {};
}

}  // namespace hostdesk::jellyfin
