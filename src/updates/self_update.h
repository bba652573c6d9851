#pragma once
// The self-update operations on the application: one check (with the
// download of an offer), the install of the kept download with the restart,
// the unattended install while nobody uses Syncplay, and the loop that runs
// them for the life of the process.

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::orchestrator {
class App;
}

namespace hostdesk::updates {

class UpdateState;

inline constexpr std::string_view kBusy = "An update is already being checked or installed";
inline constexpr std::string_view kNothingReady = "No update is ready to install";
inline constexpr std::string_view kWaitingForIdle = "update ready; waiting until nobody is using Syncplay";
inline constexpr std::string_view kFailedBefore =
    "update ready, but this version did not start before; it is installed only when asked";
// The loop's first wait after start, and its longest wait.
inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::chrono::seconds kLongestLoopWait{600};

// One check and, when an update is offered, its download; a kept download
// makes it succeed without asking the feed.
platform::Task<Result<void>> check_and_download(std::shared_ptr<orchestrator::App> app);
// Installs the kept download and asks for the shutdown that restarts the
// program; a failure leaves the download kept for another try, unless the
// kept file no longer holds the signed bytes (then it is dropped).
platform::Task<Result<void>> install(std::shared_ptr<orchestrator::App> app);
// Installs only when the kept download may be installed unattended, no
// Syncplay user is connected and its version did not fail to start before.
platform::Task<void> install_when_idle(std::shared_ptr<orchestrator::App> app);
// At start: the update that did not start (restart_trial.h), shown once in
// the status and the log, and kept from the unattended install.
void load_failed_install(UpdateState& state, const std::filesystem::path& data_dir);
// check_and_download, then install_when_idle when it succeeded.
platform::Task<void> check_then_install(std::shared_ptr<orchestrator::App> app);
// The background loop, timed on `clock` (unset: the application's clock);
// never returns.
platform::Task<void> run_update_loop(std::shared_ptr<orchestrator::App> app,
                                     const platform::Clock* clock = nullptr);

}  // namespace hostdesk::updates
