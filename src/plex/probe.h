#pragma once
// The probe: one task for the life of the process that keeps the Plex
// status current. While Plex is on it asks the local server who it is
// (GET /identity, no token) and, once the server is claimed and a token is
// held, what it is called (GET /); when the server does not answer it tells
// a missing install from a stopped one. 30 s between cycles while the server
// answers, 5 s while it does not; a wake-up or a change of the wanted port
// starts the next cycle at once. It logs nothing and changes no setting.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "orchestrator/app.h"
#include "plex/client.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace hostdesk::plex {

inline constexpr std::string_view kLogTarget = "plex";
inline constexpr auto kAnsweringPeriod = std::chrono::seconds(30);
inline constexpr auto kSilentPeriod = std::chrono::seconds(5);
inline constexpr std::string_view kServerFile = "/usr/lib/plexmediaserver/Plex Media Server";

struct ProbeEnv {
  const platform::Clock* clock = &platform::system_clock();
  // Installed by the snap package: the server file cannot be checked.
  bool snap = false;
  std::filesystem::path server_file{kServerFile};
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// True when `claimed` (from /identity) means claimed: true, 1, "1" or "true".
bool is_claimed(const platform::json::Json& container);

// Replaces the status; calls the change hook only when it differs.
void publish(orchestrator::PlexState& state, orchestrator::PlexStatus next);

// Runs until the wanted-port watch is closed.
platform::Task<void> probe_task(std::shared_ptr<orchestrator::PlexState> state, ProbeEnv env);

}  // namespace hostdesk::plex
