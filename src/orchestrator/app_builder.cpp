#include "orchestrator/app_builder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include "commands/app_commands.h"
#include "commands/jellyfin_commands.h"
#include "config/endpoints.h"
#include "jellyfin/schedule.h"
#include "lib/run_events.h"
#include "logging/log.h"
#include "orchestrator/app.h"
#include "orchestrator/status_watcher.h"
#include "orchestrator/stop_signals.h"
#include "paths/app_dirs.h"
#include "platform/runtime/runtime.h"
#include "platform/version.h"
#include "tray/actions.h"
#include "updates/managed_by.h"
#include "updates/restart_trial.h"
#include "updates/self_update.h"
#include "updates/updater.h"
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

// The shell as the runtime's threads reach it. The window and the tray go
// away when the GTK loop ends, while a watcher cycle or a stop signal may
// still be running on a worker thread: once closed, calls are dropped, and
// closing waits for a call in progress. (Recursive: a call may itself lead
// to the close, as a stop signal does when no shutdown sequence is set.)
class ShellGate {
 public:
  explicit ShellGate(platform::shell::Shell& shell) : shell_(&shell) {}

  template <class F>
  void with(F&& f) {
    std::lock_guard lock(mutex_);
    if (shell_ != nullptr) f(*shell_);
  }

  void close() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }

 private:
  std::recursive_mutex mutex_;
  platform::shell::Shell* shell_;
};

// What lives as long as the shell: the App and the stop-signal watch.
struct Running {
  std::shared_ptr<App> app;
  std::shared_ptr<platform::Notify> changes;
  std::unique_ptr<StopSignals> signals;
  std::shared_ptr<ShellGate> gate;

  ~Running() {
    if (gate) gate->close();
  }
};

// The tray's update entry: an install once an update is ready, else a check.
// Failures reach the update state and the log; the tray has no reply.
platform::Task<void> tray_update(std::shared_ptr<App> app, bool ready) {
  if (ready) {
    (void)co_await updates::install(std::move(app));
  } else {
    (void)co_await updates::check_and_download(std::move(app));
  }
}

}  // namespace

void apply_voice_switch(App& app, lib::VoiceSwitch voice) {
  if (voice == lib::VoiceSwitch::none) return;
  const bool on = voice == lib::VoiceSwitch::on;
  const auto set = [on](config::Settings& s) { s.syncplay.voice = on; };
  if (auto saved = app.modify_settings(set); !saved) {
    // The switch holds for this run even when the file cannot take it.
    app.modify_settings_in_memory(set);
    log::warn(kTarget, "could not save the voice switch; it holds until the program ends",
              {{"error", saved.error()}});
  }
  log::info(kTarget, on ? kVoiceOn : kVoiceOff);
}

lib::AppBuilder make_app_builder(lib::EntryContext& entry) {
  return make_app_builder(entry, web::kPreferredPort);
}

web::ImageFetch panel_image_fetch(std::weak_ptr<App> app) {
  return [app](const std::string& item_id, const std::string& kind) -> platform::Task<Result<web::PanelImage>> {
    std::string id = item_id, which = kind;
    auto a = app.lock();
    if (!a) co_return fail("the program is stopping");
    auto art = co_await a->jellyfin_image(std::move(id), std::move(which));
    if (!art) co_return fail(art.error());
    co_return web::PanelImage{std::move(art->content_type), std::move(art->data)};
  };
}

lib::AppBuilder make_app_builder(lib::EntryContext& entry, std::uint16_t panel_port) {
  return [&entry, panel_port](lib::SetupContext& ctx) -> Result<lib::AppParts> {
    auto dirs = paths::app_dirs();
    if (!dirs) return fail(dirs.error());
    if (entry.runtime == nullptr) return fail("the asynchronous runtime is missing");
    auto ex = entry.runtime->executor();
    auto running = std::make_shared<Running>();
    running->changes = std::make_shared<platform::Notify>();
    auto endpoints = config::program_endpoints();
    if (!endpoints) return fail(endpoints.error());
    AppOptions options;
    options.executor = ex;
    options.endpoints = std::move(*endpoints);
    options.package_kind = updates::detect_package_kind();
    if (const auto& marker = options.endpoints.managed_by_marker)
      options.managed_by = updates::detect_managed_by(updates::process_env, *marker);
    running->app = App::create(*dirs, change_hook_for(running->changes), std::move(options));
    auto app = running->app;

    apply_voice_switch(*app, entry.voice);
    auto& shell = ctx.shell;
    auto gate = std::make_shared<ShellGate>(shell);
    running->gate = gate;
    shell.manage(app);
    shell.manage(running);
    commands::SettingsHooks hooks;
    hooks.broadcast_status = [](const StateSnapshot& snap) { web::broadcast_status(snap); };
    hooks.apply_browser = [](bool on) { web::apply_enabled(on); };
    hooks.check_then_install = [app, ex] {
      boost::asio::co_spawn(ex, updates::check_then_install(app), boost::asio::detached);
    };
    commands::add_app_commands(ctx.commands, app, ex, shell, std::move(hooks));
    web::PanelHandle panel;
    panel.shell = &shell;
    panel.commands = &ctx.commands;
    panel.executor = ex;
    panel.preferred_port = panel_port;
    panel.jellyfin_image = panel_image_fetch(app);
    web::set_panel_handle(std::move(panel));
    ctx.tray_actions.open_in_browser = [&shell]() -> Result<void> {
      auto url = web::issue_link();
      if (!url) return fail(url.error());
      return shell.open_url(*url);
    };

    // Start with system is no part of the snapshot: a status cycle tells the
    // pages to read it again.
    ctx.tray_actions.autostart_changed = [weak = std::weak_ptr<App>(app)] {
      if (auto a = weak.lock()) a->changed();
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
            if (!r) log::warn("tray", "tray toggle failed", {{"item", id}, {"error", r.error()}});
            app->changed();
          },
          boost::asio::detached);
    };

    ctx.tray_actions.update_action = [app, ex](bool ready) {
      boost::asio::co_spawn(ex, tray_update(app, ready), boost::asio::detached);
    };

    lib::set_shutdown_sequence([app, ex, gate](platform::shell::Shell& sh) {
      ShutdownHost host;
      host.hide_window = [&sh] { sh.hide_main_window(); };
      host.finish = [&sh, gate] {
        // Nothing running on the runtime may reach the shell once its loop ends.
        web::apply_enabled(false);
        gate->close();
        lib::finish_shutdown(sh);
      };
      boost::asio::co_spawn(ex, app->shutdown(std::move(host)), boost::asio::detached);
    });
    app->updates()->set_shutdown_request(
        [gate] { gate->with([](platform::shell::Shell& sh) { lib::request_shutdown(sh); }); });
    running->signals = std::make_unique<StopSignals>(
        ex, [gate](int) { gate->with([](platform::shell::Shell& sh) { lib::request_shutdown(sh); }); });

    lib::AppParts parts;
    parts.browser_enabled = app->settings().browser.enabled;
    parts.updates_managed = app->updates()->channel().has_value();
    parts.publish_log = [](const logging::LogEntry& entry) { web::publish_log(entry); };
    parts.start_tasks = [app, ex, changes = running->changes, gate] {
      web::apply_enabled(app->settings().browser.enabled);
      WatcherOutputs out;
      out.emit_status = [gate](const std::string& text) {
        gate->with([&](platform::shell::Shell& sh) { sh.emit("status", text); });
      };
      out.update_tray = [gate](const StateSnapshot& snap) {
        web::broadcast_status(snap);
        gate->with([&](platform::shell::Shell& sh) {
          tray::apply_status(sh, nlohmann::json::parse(snap.json_text()));
        });
      };
      boost::asio::co_spawn(ex, status_watcher(app, changes, std::move(out)), boost::asio::detached);
      boost::asio::co_spawn(ex, app->startup_task(), boost::asio::detached);
      boost::asio::co_spawn(ex,
                            jellyfin::schedule::run(app, [](std::shared_ptr<App> a) {
                              return commands::jellyfin_rescan(std::move(a));
                            }),
                            boost::asio::detached);
      if (!app->updates()->channel()) boost::asio::co_spawn(ex, updates::run_update_loop(app), boost::asio::detached);
      // The last step of the set-up: a restart after an update waits for this.
      updates::report_started(app->data_dir(), platform::kProgramVersion);
    };
    return parts;
  };
}

}  // namespace hostdesk::orchestrator
