#pragma once
// The Jellyfin supervisor: one task for the life of the program that keeps
// the local Jellyfin server as the wanted configuration asks. It installs
// Jellyfin when needed, writes its network settings, starts it, waits until
// it answers, restarts it with growing delays when it fails and stops it
// when it is switched off or its ports change. Everything it does is
// published through JellyfinHosting::update.
//
// The administrator's token goes only to the child it started: a start
// finds the HTTP port free first, and an answer on that port counts only
// when the socket listening there belongs to the child's process group;
// else the status says the port is in use by another program and the
// supervisor waits for a change or a retry. An installed executable that
// cannot run stops counting as installed, so a retry installs it again.
//
// Its waits run on the given clock (the stepped clock in tests). A plain
// wait ends at any movement of the wanted channel (a retry included); the
// readiness wait, the watch of a running server and a restart delay end
// only on a changed configuration.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "jellyfin/installer.h"
#include "jellyfin/status.h"
#include "platform/clock.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::jellyfin {

inline constexpr std::chrono::seconds kReadyLimit{240};
inline constexpr std::chrono::milliseconds kProbeInterval{750};
inline constexpr std::chrono::milliseconds kProbeTimeout{3'000};
inline constexpr std::chrono::seconds kInstallRetryWait{300};
// A server that ran longer than this before it failed starts the delays over.
inline constexpr std::chrono::seconds kStableRun{300};
inline constexpr std::uint32_t kMaxBackoffSeconds = 60;

struct SupervisorEnv {
  const platform::Clock* clock = &platform::system_clock();
  installer::InstallerConfig installer;
};

// The delay before restart attempt `attempt`: 2, 4, 8, 16, 32, then 60 s.
std::chrono::seconds restart_delay(std::uint32_t attempt);

// The task body; it never completes (cancel it to end it).
platform::Task<void> supervise(std::shared_ptr<JellyfinHosting> hosting, SupervisorEnv env);

// Reads the server's public facts and publishes its name, id (none when
// empty) and wizard state; a failure changes nothing.
platform::Task<void> refresh_server_info(JellyfinHosting& hosting, std::uint16_t http_port);

}  // namespace hostdesk::jellyfin
