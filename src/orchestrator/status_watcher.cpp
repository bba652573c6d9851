#include "orchestrator/status_watcher.h"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <mutex>

#include "logging/log.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/timer.h"

namespace hostdesk::orchestrator {

namespace {

template <class F>
void ignoring_failures(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::debug(kTarget, "status output failed", {{"output", what}, {"error", e.what()}});
  }
}

// The reaction to changes (certificate check, sharing syncs) runs in a task
// of its own, one at a time: a service that hangs must not hold back what
// the user sees. A request while one runs queues exactly one more.
struct SyncRunner {
  std::mutex mutex;
  bool running = false;
  bool queued = false;
  platform::Notify ended;  // after each reaction
};

platform::Task<void> run_syncs(std::weak_ptr<App> weak, std::shared_ptr<SyncRunner> runner) {
  for (;;) {
    if (auto app = weak.lock()) co_await app->react_to_change();
    runner->ended.notify();
    std::lock_guard lock(runner->mutex);
    if (!runner->queued) {
      runner->running = false;
      co_return;
    }
    runner->queued = false;
  }
}

void request_sync(const boost::asio::any_io_executor& ex, const std::shared_ptr<App>& app,
                  const std::shared_ptr<SyncRunner>& runner) {
  {
    std::lock_guard lock(runner->mutex);
    if (runner->running) {
      runner->queued = true;
      return;
    }
    runner->running = true;
  }
  platform::spawn_detached(ex, run_syncs(app, runner), kTarget);
}

}  // namespace

ChangeHook change_hook_for(const std::shared_ptr<platform::Notify>& changes) {
  std::weak_ptr<platform::Notify> weak = changes;
  return [weak] {
    if (auto n = weak.lock()) n->notify();
  };
}

platform::Task<void> status_watcher(std::shared_ptr<App> app, std::shared_ptr<platform::Notify> changes,
                                    WatcherOutputs outputs) {
  using namespace hostdesk::platform::awaitable_operators;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto runner = std::make_shared<SyncRunner>();
  std::optional<std::string> last;
  // The end of a reaction publishes again only when the snapshot changed.
  auto publish = [&](bool only_if_changed) {
    const StateSnapshot snap = app->snapshot();
    std::string text = snap.json_text();
    if (only_if_changed && text == last) return;
    last = text;
    if (outputs.emit_status) ignoring_failures("window", [&] { outputs.emit_status(text); });
    if (outputs.broadcast) ignoring_failures("browser", [&] { outputs.broadcast(snap); });
    if (outputs.update_tray) ignoring_failures("tray", [&] { outputs.update_tray(snap); });
  };
  while (true) {
    auto woke = co_await (changes->wait() || runner->ended.wait());
    if (woke.index() == 1) {
      publish(true);
      continue;
    }
    co_await platform::sleep_for(app->clock(), kSettleDelay);
    request_sync(ex, app, runner);
    publish(false);
  }
}

}  // namespace hostdesk::orchestrator
