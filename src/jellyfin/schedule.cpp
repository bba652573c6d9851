/*
 * One endless loop that sleeps until the next refresh is due or the settings' wake-up fires, then
 * decides by the clock whether a slot has come. The start of the last slot is the only state
 * carried between rounds; interval and switches are read from the App again each time.
 */
#include "jellyfin/schedule.h"

#include <optional>

#include "logging/log.h"
#include "orchestrator/app.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"

namespace hostdesk::jellyfin::schedule {

namespace {

constexpr std::string_view kTarget = "jellyfin::schedule";

std::chrono::seconds interval_of(const orchestrator::App& app) {
  return std::chrono::seconds(std::uint64_t{config::effective_update_interval(app.settings().updates.interval_minutes)} *
                              60);
}

}  // namespace

platform::Task<void> run(std::shared_ptr<orchestrator::App> app, Refresh refresh,
                         std::shared_ptr<std::atomic<std::uint64_t>> waits) {
  using namespace hostdesk::platform::awaitable_operators;
  const platform::Clock& clock = app->clock();
  std::optional<platform::MonoTime> last_slot;
  bool waited = false;
  for (;;) {
    auto interval = interval_of(*app);
    std::chrono::nanoseconds wait = kFirstSlot;
    // Later rounds wait for what is left of the interval: at 900 s with 300 s gone, 600 s. The
    // lower bound of one second keeps an overdue slot from making the loop spin.
    if (waited) {
      std::chrono::nanoseconds left{0};
      if (last_slot) {
        const auto since = clock.now_mono() - *last_slot;
        if (since < interval) left = interval - since;
      }
      wait = std::max<std::chrono::nanoseconds>(left, kShortestWait);
    }
    const auto deadline = clock.now_mono() + std::chrono::duration_cast<platform::MonoClock::duration>(wait);
    if (waits) ++*waits;
    co_await (app->updates()->library_refresh_wake.wait() || platform::sleep_until(clock, deadline));
    waited = true;
    interval = interval_of(*app);
    const auto now = clock.now_mono();
    // A wake-up before the interval is over only re-times the wait. With no slot yet, it takes the
    // first one at once.
    if (last_slot && std::chrono::duration_cast<std::chrono::seconds>(now - *last_slot) < interval) continue;
    // Set before the checks and the refresh, so a skipped slot is used up and a refresh's own
    // duration counts towards the interval.
    last_slot = now;
    const auto s = app->settings();
    if (!s.jellyfin.enabled || !s.jellyfin.setup_complete || app->jellyfin_status().phase != "running") continue;
    auto task = refresh(app);
    const Result<void> done = co_await std::move(task);
    if (done) {
      log::info(kTarget, "scheduled Jellyfin library refresh");
    } else {
      log::warn(kTarget, "scheduled Jellyfin library refresh", {{"error", done.error()}});
    }
  }
}

}  // namespace hostdesk::jellyfin::schedule
