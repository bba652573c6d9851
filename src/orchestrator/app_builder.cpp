#include "orchestrator/app_builder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/run_events.h"
#include "logging/log.h"
#include "orchestrator/app.h"
#include "orchestrator/status_watcher.h"
#include "orchestrator/stop_signals.h"
#include "paths/app_dirs.h"
#include "platform/runtime/runtime.h"
#include "tray/actions.h"
#include "updates/managed_by.h"
#include "web/auth.h"
#include "web/hub.h"

namespace hostdesk::orchestrator {

namespace {

constexpr std::string_view kVoiceOn =
    "voice chat enabled from --voice or CORVANITHHOSTDESK_VOICE; voice uses the Syncplay port, no extra port "
    "to open";
constexpr std::string_view kVoiceOff =
    "voice chat disabled from --no-voice or CORVANITHHOSTDESK_VOICE; clients are told \"voice disabled on "
    "this "
    "server\". Voice would have used the Syncplay port, no extra port to open";

// What lives as long as the shell: the App and the stop-signal watch.
struct Running {
  std::shared_ptr<App> app;
  std::shared_ptr<platform::Notify> changes;
  std::unique_ptr<StopSignals> signals;
};

void register_commands(commands::Dispatcher& commands, const std::shared_ptr<App>& app,
                       boost::asio::any_io_executor ex, platform::shell::Shell& shell) {
  (void)commands.add("get_state", [app](const commands::Args&, commands::Reply reply) {
    reply.resolve_json(app->snapshot().json_text());
  });
  (void)commands.add("update_settings", [app, ex](const commands::Args& args, commands::Reply reply) {
    auto value = args.value("settings");
    if (!value) return reply.reject(value.error());
    auto settings = config::Settings::deserialize(*value);
    if (!settings) return reply.reject(args.invalid("settings", settings.error()));
    boost::asio::co_spawn(
        ex,
        [app, s = std::move(*settings), reply]() mutable -> platform::Task<void> {
          auto r = co_await app->update_settings(std::move(s));
          if (!r) {
            reply.reject(r.error());
            co_return;
          }
          // Open browser pages see the final state before their streams end.
          const bool browser_on = r->settings.browser.enabled;
          if (!browser_on) web::broadcast_status(*r);
          web::apply_enabled(browser_on);
          reply.resolve_json(r->json_text());
          app->changed();
        },
        boost::asio::detached);
  });
  (void)commands.add("quit_app", [&shell](const commands::Args&, commands::Reply reply) {
    lib::request_shutdown(shell);
    reply.resolve_null();
  });
}

}  // namespace

lib::AppBuilder make_app_builder(lib::EntryContext& entry) {
  return [&entry](lib::SetupContext& ctx) -> Result<lib::AppParts> {
    auto dirs = paths::app_dirs();
    if (!dirs) return fail(dirs.error());
    if (entry.runtime == nullptr) return fail("the asynchronous runtime is missing");
    auto ex = entry.runtime->executor();
    auto running = std::make_shared<Running>();
    running->changes = std::make_shared<platform::Notify>();
    AppOptions options;
    options.executor = ex;
    running->app = App::create(*dirs, change_hook_for(running->changes), std::move(options));
    auto app = running->app;

    if (entry.voice != lib::VoiceSwitch::none) {
      const bool on = entry.voice == lib::VoiceSwitch::on;
      auto saved = app->modify_settings([on](config::Settings& s) { s.syncplay.voice = on; });
      if (!saved) return fail(saved.error());
      log::info(kTarget, on ? kVoiceOn : kVoiceOff);
    }
    auto& shell = ctx.shell;
    shell.manage(app);
    shell.manage(running);
    register_commands(ctx.commands, app, ex, shell);
    web::PanelHandle panel;
    panel.shell = &shell;
    panel.commands = &ctx.commands;
    panel.executor = ex;
    web::set_panel_handle(std::move(panel));
    ctx.tray_actions.open_in_browser = [&shell]() -> Result<void> {
      auto url = web::issue_link();
      if (!url) return fail(url.error());
      return shell.open_url(*url);
    };

    ctx.tray_actions.snapshot = [app]() -> std::optional<tray::TrayInputs> {
      return tray::inputs_from_snapshot(nlohmann::json::parse(app->snapshot().json_text()));
    };
    ctx.tray_actions.toggle_service = [app, ex](std::string id) {
      boost::asio::co_spawn(
          ex,
          [app, id]() -> platform::Task<void> {
            auto s = app->settings();
            if (id == "syncplay")
              s.syncplay.enabled = !s.syncplay.enabled;
            else if (id == "jellyfin")
              s.jellyfin.enabled = !s.jellyfin.enabled;
            else if (id == "plex")
              s.plex.enabled = !s.plex.enabled;
            else if (id == "voice" && !s.syncplay.vanilla_mode)
              s.syncplay.voice = !s.syncplay.voice;
            else
              co_return;
            auto r = co_await app->update_settings(std::move(s));
            if (!r) log::warn("tray", "could not switch the service", {{"item", id}, {"error", r.error()}});
            app->changed();
          },
          boost::asio::detached);
    };

    lib::set_shutdown_sequence([app, ex](platform::shell::Shell& sh) {
      ShutdownHost host;
      host.hide_window = [&sh] { sh.hide_main_window(); };
      host.finish = [&sh] { lib::finish_shutdown(sh); };
      boost::asio::co_spawn(ex, app->shutdown(std::move(host)), boost::asio::detached);
    });
    running->signals = std::make_unique<StopSignals>(ex, [&shell](int) { lib::request_shutdown(shell); });

    lib::AppParts parts;
    parts.browser_enabled = app->settings().browser.enabled;
    parts.updates_managed = updates::managed_by().has_value();
    parts.publish_log = [](const logging::LogEntry& entry) { web::publish_log(entry); };
    parts.start_tasks = [app, ex, changes = running->changes, &shell] {
      web::apply_enabled(app->settings().browser.enabled);
      WatcherOutputs out;
      out.emit_status = [&shell](const std::string& text) { shell.emit("status", text); };
      out.update_tray = [&shell](const StateSnapshot& snap) {
        web::broadcast_status(snap);
        tray::apply_status(shell, nlohmann::json::parse(snap.json_text()));
      };
      boost::asio::co_spawn(ex, status_watcher(app, changes, std::move(out)), boost::asio::detached);
      boost::asio::co_spawn(ex, app->startup_task(), boost::asio::detached);
    };
    return parts;
  };
}

}  // namespace hostdesk::orchestrator
