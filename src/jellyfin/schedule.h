#pragma once
// The scheduled library refresh: every `updates.intervalMinutes` (first
// slot 60 s after start) the same work as the rescan command, while
// Jellyfin is on, set up and running. The update settings' wake-up makes it
// re-time itself; a slot that falls while Jellyfin is off is not made up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::orchestrator {
class App;
}

namespace hostdesk::jellyfin::schedule {

inline constexpr auto kFirstSlot = std::chrono::seconds(60);
inline constexpr auto kShortestWait = std::chrono::seconds(1);

// The refresh itself (the rescan command's body).
using Refresh = std::function<platform::Task<Result<void>>(std::shared_ptr<orchestrator::App>)>;

// Runs until cancelled, on the App's clock. `waits`, when given, counts the
// waits begun (each with its deadline fixed), for tests that step the clock.
platform::Task<void> run(std::shared_ptr<orchestrator::App> app, Refresh refresh,
                         std::shared_ptr<std::atomic<std::uint64_t>> waits = nullptr);

}  // namespace hostdesk::jellyfin::schedule
