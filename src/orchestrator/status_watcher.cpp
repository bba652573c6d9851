#include "orchestrator/status_watcher.h"

#include <exception>

#include "logging/log.h"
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

}  // namespace

ChangeHook change_hook_for(const std::shared_ptr<platform::Notify>& changes) {
  std::weak_ptr<platform::Notify> weak = changes;
  return [weak] {
    if (auto n = weak.lock()) n->notify();
  };
}

platform::Task<void> status_watcher(std::shared_ptr<App> app, std::shared_ptr<platform::Notify> changes,
                                    WatcherOutputs outputs) {
  while (true) {
    co_await changes->wait();
    co_await platform::sleep_for(app->clock(), kSettleDelay);
    co_await app->react_to_change();
    const StateSnapshot snap = app->snapshot();
    if (outputs.emit_status) ignoring_failures("window", [&] { outputs.emit_status(snap.json_text()); });
    if (outputs.broadcast) ignoring_failures("browser", [&] { outputs.broadcast(snap); });
    if (outputs.update_tray) ignoring_failures("tray", [&] { outputs.update_tray(snap); });
  }
}

}  // namespace hostdesk::orchestrator
