// The shutdown sequence: window away at once, the Syncplay server stopped,
// then Jellyfin and the router's forwards side by side under one limit, so
// quitting always comes to an end.


#include "logging/log.h"
#include "orchestrator/app.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"

namespace hostdesk::orchestrator {

using namespace hostdesk::platform::awaitable_operators;

namespace {

bool stopped_phase(const std::string& phase) { return phase == "off" || phase == "error"; }

}  // namespace

platform::Task<void> App::stop_jellyfin_and_wait(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(jellyfin_run_mutex_);
    send_if_changed(jellyfin_->wanted, std::nullopt);
  }
  auto changes = jellyfin_->status.subscribe();
  const auto deadline = clock().now_mono() + limit;
  while (!stopped_phase(changes.get().phase)) {
    if (clock().now_mono() >= deadline) co_return;
    auto woke = co_await (changes.changed() || platform::sleep_until(clock(), deadline));
    if (woke.index() == 1) co_return;  // 20 s passed
    if (!std::get<0>(woke)) {          // the channel closed
      (void)changes.get();
      co_return;
    }
  }
}

platform::Task<void> App::remove_forwards() {
  auto guard = co_await upnp_->pass_lock().lock();
  const WantedForwards nothing;  // named: a braced temporary in co_await is destroyed twice by g++ 12
  co_await upnp_->reconcile(nothing, false);
}

platform::Task<void> App::shutdown(ShutdownHost host, ShutdownLimits limits) {
  if (shutdown_started_.exchange(true)) co_return;
  auto self = shared_from_this();  // kept for the whole run
  if (host.hide_window) host.hide_window();
  log::info(kTarget, "shutting down");

  // From here on no apply, forwarding pass or Jellyfin request starts anything.
  stopping_.store(true);
  // A download of an update would hold the process (and the folders' lock)
  // until it ends: it ends now.
  if (const auto& updater = updates_->updater()) updater->stop();
  {
    std::lock_guard lock(server_mutex_);
    if (server_) {
      auto server = std::move(server_);
      server->stop();
    }
  }

  const auto deadline = clock().now_mono() + limits.overall;
  try {
    co_await ((stop_jellyfin_and_wait(limits.jellyfin_wait) && remove_forwards()) ||
              platform::sleep_until(clock(), deadline));
  } catch (const std::exception& e) {
    log::warn(kTarget, "shutdown step failed", {{"error", e.what()}});
  }
  // A Jellyfin that did not stop within the wait does not outlive us.
  jellyfin_->kill_process_group();
  if (host.finish) host.finish();
}

}  // namespace hostdesk::orchestrator
