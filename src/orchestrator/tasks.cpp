// The two background tasks: the start-up task (one apply, then the periodic
// renewal of the router's forwards) and the auto-sort task.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logging/log.h"
#include "orchestrator/app.h"
#include "platform/runtime/timer.h"

namespace hostdesk::orchestrator {

platform::Task<void> App::startup_task(std::chrono::seconds renew_every) {
  auto self = shared_from_this();  // the task lives as long as the process
  co_await apply();
  if (options_.sort) {
    // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, auto_sort_task(), boost::asio::detached);  // the task holds App itself
  }
  platform::Interval ticks(clock(), renew_every, platform::MissedTick::catch_up, clock().now_mono());
  while (true) {
    co_await ticks.tick();
    {
      auto guard = co_await upnp_->pass_lock().lock();
      // After the shutdown's removal pass nothing may be forwarded again.
      if (stopping()) co_return;
      // Read under the lock, so a pass of an apply in between is not undone.
      const WantedForwards wanted = wanted_forwards();
      if (!wanted.empty() || upnp_->holds_forwards()) {
        upnp_->forget_gateway();
        co_await upnp_->reconcile(wanted, true);
      }
    }
    changed();
  }
}

platform::Task<void> App::auto_sort_task(std::chrono::seconds every) {
  auto self = shared_from_this();
  platform::Interval ticks(clock(), every, platform::MissedTick::catch_up, clock().now_mono());
  while (true) {
    co_await ticks.tick();
    if (!options_.sort) continue;
    const std::vector<std::string> folders = settings().jellyfin.keep_sorted;
    std::uint64_t moved_total = 0;
    for (const auto& folder : folders) {
      // The sort takes the sort lock for this folder only, so a sort or undo
      // from the interface fits between two folders.
      Result<std::uint64_t> moved = co_await options_.sort->sort_folder(folder);
      if (!moved) {
        log::warn(kTarget, "keeping a folder sorted", {{"folder", folder}, {"error", moved.error()}});
      } else if (*moved > 0) {
        log::info(kTarget, "sorted new episodes into show folders", {{"folder", folder}, {"moved", *moved}});
        moved_total += *moved;
      }
    }
    if (moved_total == 0) continue;
    auto rescanned = co_await options_.sort->rescan();
    if (!rescanned) log::warn(kTarget, "rescan after sorting", {{"error", rescanned.error()}});
  }
}

}  // namespace hostdesk::orchestrator
