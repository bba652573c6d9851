/*
 * Answers requests for the current state and saves the user's whole settings record. A save is
 * parsed in the handler, then runs as a coroutine: App applies the record, and what follows
 * compares the values from before with the new ones to decide on an update check, on waking the
 * update loops and on the browser hooks. The reply comes after these steps, and the general change
 * notice last.
 */
#include "commands/settings_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logging/log.h"
#include "orchestrator/app.h"

namespace hostdesk::commands {

namespace {

using orchestrator::App;

platform::Task<void> update_settings(std::shared_ptr<App> app, std::shared_ptr<const SettingsHooks> hooks,
                                     config::Settings incoming, Reply reply) {
  // Copied before the await, since afterwards the app's settings are the new ones and there is
  // nothing left to compare with.
  const config::UpdateSettings kept = app->settings().updates;
  const bool wanted_auto = incoming.updates.auto_;
  const bool browser_on = incoming.browser.enabled;

  auto snapshot = co_await app->update_settings(std::move(incoming));
  // A refused change ends here, before a hook or a wake.
  if (!snapshot) {
    reply.reject(snapshot.error());
    co_return;
  }

  // Only the step from off to on starts a check; saving again with it already on does not. A
  // program whose updates something else manages never starts one here.
  const bool self_updating = !app->updates()->status().managed_by.has_value();
  if (wanted_auto && !kept.auto_ && self_updating && hooks->check_then_install) {
    hooks->check_then_install();
  }
  // The waiters act on the period that takes effect: what was saved (45 is
  // saved as 30) against what the stored value meant before.
  if (config::effective_update_interval(snapshot->settings.updates.interval_minutes) !=
      config::effective_update_interval(kept.interval_minutes)) {
    app->updates()->update_loop_wake.notify();
    app->updates()->library_refresh_wake.notify();
  }
  // An open browser page learns that access was turned off before its event
  // stream ends.
  if (!browser_on && hooks->broadcast_status) hooks->broadcast_status(*snapshot);
  // Called on every successful save, changed or not, so the hook must accept being told the state
  // it is already in.
  if (hooks->apply_browser) hooks->apply_browser(browser_on);

  reply.resolve_json(snapshot->json_text());
  app->changed();
}

}  // namespace

void add_settings_commands(Dispatcher& d, std::shared_ptr<App> app, boost::asio::any_io_executor executor,
                           SettingsHooks hooks) {
  (void)d.add("get_state",
              [app](const Args&, Reply reply) { reply.resolve_json(app->snapshot().json_text()); });
  // Shared because a running save can outlast the handler call that started it.
  auto shared_hooks = std::make_shared<const SettingsHooks>(std::move(hooks));
  (void)d.add("update_settings", [app, executor, shared_hooks](const Args& args, Reply reply) {
    auto value = args.value("settings");
    if (!value) return reply.reject(value.error());
    auto settings = config::Settings::deserialize(*value);
    if (!settings) return reply.reject(args.invalid("settings", settings.error()));
    boost::asio::co_spawn(executor, update_settings(app, shared_hooks, std::move(*settings), reply),
                          [reply](std::exception_ptr e) mutable {
                            // Null when the coroutine ended normally.
                            if (!e) return;
                            std::string text = "the settings change stopped";
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& ex) {
                              text = ex.what();
                            }
                            log::error("commands", "update_settings failed", {{"error", text}});
                            // The body may have answered before it threw, for instance in the
                            // change notice after the reply, and a request gets one answer.
                            if (!reply.answered()) reply.reject(text);
                          });
  });
}

}  // namespace hostdesk::commands
