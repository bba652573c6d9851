#pragma once
// The status watcher: the one task that turns each change of state into
// what the user sees. A burst of change-hook calls settles for 150 ms and
// then yields one cycle: one snapshot to the window's "status" event, the
// browser broadcast and the tray, and a request for the reaction
// (App::react_to_change: the certificate check and the sharing syncs). The
// reaction runs in a task of its own, one at a time (a request meanwhile
// queues one more), so a hanging service never holds back the status; when
// a reaction ends, the snapshot goes out once more if it changed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "orchestrator/app.h"
#include "platform/runtime/sync.h"

namespace hostdesk::orchestrator {

inline constexpr std::chrono::milliseconds kSettleDelay{150};

// Where a cycle's snapshot goes; each output is optional and its failures
// are ignored.
struct WatcherOutputs {
  // The window's application event "status" (the compact JSON text).
  std::function<void(const std::string& json)> emit_status;
  // The browser panel's server-sent event.
  std::function<void(const StateSnapshot&)> broadcast;
  // The tray texts and states, when a tray exists.
  std::function<void(const StateSnapshot&)> update_tray;
};

// The change hook App keeps: wakes the watcher; cheap, never blocks. Wake-ups
// while the watcher is busy collapse into one pending wake-up.
ChangeHook change_hook_for(const std::shared_ptr<platform::Notify>& changes);

// Runs until cancelled. `changes` is the notification the change hook pokes.
platform::Task<void> status_watcher(std::shared_ptr<App> app, std::shared_ptr<platform::Notify> changes,
                                    WatcherOutputs outputs);

}  // namespace hostdesk::orchestrator
