#pragma once
// get_state and update_settings: the status snapshot, and the user's whole
// settings record with what a change of the update and browser-access
// settings needs besides the apply sequence.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "commands/dispatch.h"

namespace hostdesk::orchestrator {
class App;
struct StateSnapshot;
}  // namespace hostdesk::orchestrator

namespace hostdesk::commands {

// What update_settings drives outside App. Unset members are skipped (the
// part they reach is not running in this program).
struct SettingsHooks {
  // Spawns one update check that installs at once when nobody uses Syncplay;
  // not awaited.
  std::function<void()> check_then_install;
  // Pushes a snapshot to the connected browsers now.
  std::function<void(const orchestrator::StateSnapshot&)> broadcast_status;
  // Starts the browser panel when asked on and not running, stops it when
  // asked off.
  std::function<void(bool enabled)> apply_browser;
};

// Registers get_state and update_settings. update_settings runs its body as
// a coroutine on `executor`.
void add_settings_commands(Dispatcher& dispatcher, std::shared_ptr<orchestrator::App> app,
                           boost::asio::any_io_executor executor, SettingsHooks hooks);

}  // namespace hostdesk::commands
