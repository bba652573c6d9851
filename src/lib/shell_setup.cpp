/*
 * Connects the desktop shell to the command dispatcher, the tray and the application. start_shell
 * picks the executors, run_shell creates the shell and runs it with the handlers from
 * make_handlers, and the setup handler then builds the application parts, the log sink and the
 * tray before it starts tasks and shows the window. The handlers hold references to the dispatcher
 * and the tray actions, so both must outlive the shell. When the loop ends, blocking work is
 * finished first and the log sink is detached before the shell is destroyed.
 */
#include "lib/shell_setup.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "commands/desktop.h"
#include "lib/run_events.h"
#include "logging/log.h"
#include "paths/app_dirs.h"
#include "paths/instance_lock.h"
#include "platform/runtime/runtime.h"
#include "tray/menu.h"

namespace hostdesk::lib {

using platform::shell::Shell;

// The thread is never joined, so whatever fn refers to must outlive it, and fn must not throw, as
// an exception leaving a thread ends the process. If no thread can be started, fn is dropped and
// only the error is logged.
void run_detached(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] { fn(); }).detach();
  } catch (const std::system_error& e) {
    log::error("lib", "could not start a thread", {{"error", e.what()}});
  }
}

namespace {

// The shell the log sink forwards to; cleared before the shell goes away.
std::mutex g_sink_mutex;
Shell* g_sink_shell = nullptr;
std::function<void(const logging::LogEntry&)> g_sink_publish;

// A repeated call still takes effect although the process keeps its first sink: that sink captures
// nothing and looks up the shell and the publish function for each entry.
void install_window_log_sink(Shell& shell, std::function<void(const logging::LogEntry&)> publish) {
  {
    std::lock_guard lock(g_sink_mutex);
    g_sink_shell = &shell;
    g_sink_publish = std::move(publish);
  }
  // The process-wide slot takes one sink; it reads the shell of the moment.
  logging::install_log_sink([](const logging::LogEntry& entry) {
    std::function<void(const logging::LogEntry&)> publish;
    {
      std::lock_guard lock(g_sink_mutex);
      // emit runs under the lock, so detach_log_sink cannot return while an entry is on its way to
      // the shell. If emit logs on this thread, forward_to_sink stops that entry before it comes
      // back here and locks the mutex twice.
      if (g_sink_shell != nullptr) g_sink_shell->emit("log", entry.json());
      // Copied under the lock and called after it, so a slow publish does not hold up other
      // logging threads; a call may therefore still be running after detach_log_sink returns.
      publish = g_sink_publish;
    }
    if (publish) publish(entry);
  });
}

}  // namespace

void detach_log_sink(Shell& shell) {
  std::lock_guard lock(g_sink_mutex);
  // Compared by address, so detaching an old shell leaves the sink of a newer one alone.
  if (g_sink_shell == &shell) {
    g_sink_shell = nullptr;
    g_sink_publish = nullptr;
  }
}

void show_main_window(Shell& shell) {
  if (!shell.has_main_window()) return;
  shell.unminimize_main_window();
  shell.show_main_window();
  shell.focus_main_window();
}

void on_window_event(Shell& shell, platform::shell::WindowEvent& event) {
  if (event.kind != platform::shell::WindowEvent::Kind::close_requested) return;
  event.prevent_close();
  shell.hide_main_window();
}

void on_second_instance(Shell& shell) { show_main_window(shell); }

Result<void> setup(SetupContext& ctx, const AppBuilder& build_app) {
  auto& shell = ctx.shell;
  auto& actions = ctx.tray_actions;
  // The lambdas capture the shell and the actions themselves, not ctx, which lives only as long as
  // the setup handler's call. A builder that keeps callbacks must do the same.
  actions.show_window = [&shell] { show_main_window(shell); };
  actions.quit = [&shell] { request_shutdown(shell); };
  // run_shell may have set a runner already; only an empty one falls back to a thread for each
  // task.
  if (!actions.run_blocking) actions.run_blocking = run_detached;
  commands::add_desktop_commands(ctx.commands, shell, actions);

  AppParts parts;
  if (build_app) {
    auto built = build_app(ctx);
    // A failed build ends set-up before the log sink and the tray exist. The shell actions and
    // desktop commands are already in place by then, so a builder can rely on them.
    if (!built) return fail(built.error());
    parts = std::move(*built);
  }
  install_window_log_sink(shell, parts.publish_log);

  platform::shell::TrayConfig tray;
  tray.id = "main";
  tray.tooltip = std::string(tray::kProductName);
  // The entries depend on what the builder reported, which is why the tray comes after it.
  tray.entries = tray::initial_entries(parts.browser_enabled, parts.updates_managed);
  tray.icon_click_item = "open";
  tray.on_menu_click = [&shell, &actions](std::string id) { tray::on_menu_click(shell, actions, id); };
  tray.on_icon_click = [&actions] { tray::on_icon_click(actions); };
  auto built_tray = shell.create_tray(std::move(tray));
  if (!built_tray) return fail(built_tray.error());
  tray::manage_menu_handles(shell, **built_tray);
  tray::spawn_autostart_sync(shell, actions);

  if (parts.start_tasks) parts.start_tasks();
  if (!ctx.minimized) show_main_window(shell);
  return {};
}

Result<void> claim_folders() {
  auto dirs = paths::app_dirs();
  if (!dirs) return fail(dirs.error());
  return paths::claim_instance(dirs->config);
}

Shell::Handlers make_handlers(commands::Dispatcher& dispatcher, tray::Actions& actions, bool minimized,
                              AppBuilder build_app, InstanceClaim claim) {
  Shell::Handlers h;
  // Left unset without a claim, so the shell sees no claim handler at all instead of one that
  // calls an empty function.
  if (claim) h.claim = [claim = std::move(claim)](Shell&) { return claim(); };
  h.setup = [&dispatcher, &actions, minimized, build_app = std::move(build_app)](Shell& shell) {
    SetupContext ctx{shell, dispatcher, actions, minimized};
    return setup(ctx, build_app);
  };
  h.on_window_event = on_window_event;
  h.on_second_instance = [](Shell& shell, std::vector<std::string>, std::string) {
    on_second_instance(shell);
  };
  // Blocking work is finished before the folders are released, so none of it can still be using
  // them when the new copy starts. on_run_event ignores the exit kind and acts on exit requests
  // only.
  h.on_run_event = [&actions](Shell& shell, platform::shell::RunEvent& event) {
    if (event.kind == platform::shell::RunEvent::Kind::exit) {
      // The shell takes its tray down right after the exit event, and then
      // starts the new copy of a restart, which must find the folders free.
      actions.blocking_work->finish();
      if (run_flags().restart_after_shutdown.load()) paths::release_instance();
    }
    on_run_event(shell, event);
  };
  h.invoke = [&dispatcher](platform::shell::Invoke call, commands::Reply reply) {
    dispatcher.invoke(std::move(call), std::move(reply));
  };
  return h;
}

int run_shell(platform::shell::ShellConfig config, bool minimized, AppBuilder build_app,
              commands::Dispatcher::TaskRunner run_task, commands::Dispatcher::TaskRunner run_blocking,
              InstanceClaim claim) {
  // The dispatcher and the tray's actions outlive the shell, whose handlers use them.
  commands::Dispatcher dispatcher(run_task ? std::move(run_task)
                                           : commands::Dispatcher::TaskRunner(run_detached));
  tray::Actions actions;
  actions.run_blocking = std::move(run_blocking);
  auto factory = platform::shell::shell_factory();
  if (factory == nullptr) {
    std::fputs("error while building CorvanithHostdesk: this build has no desktop shell\n", stderr);
    return 101;
  }
  auto shell = factory(std::move(config));
  if (!shell) {
    std::fputs("error while building CorvanithHostdesk: the desktop shell could not start\n", stderr);
    return 101;
  }
  const int code =
      shell->run(make_handlers(dispatcher, actions, minimized, std::move(build_app), std::move(claim)));
  // Does not rely on the exit event having been delivered. It comes before the shell is destroyed
  // because the work may still use it.
  actions.blocking_work->finish();
  detach_log_sink(*shell);
  return code;
}

int start_shell(EntryContext& entry, AppBuilder build_app) {
  platform::shell::ShellConfig config;
  config.argv = entry.argv;
  commands::Dispatcher::TaskRunner tasks;
  commands::Dispatcher::TaskRunner blocking;
  // Without a runtime both runners stay empty: run_shell then gives the dispatcher run_detached,
  // and setup does the same for the tray actions.
  if (entry.runtime != nullptr) {
    tasks = [ex = entry.runtime->executor()](std::function<void()> task) {
      boost::asio::post(ex, std::move(task));
    };
    blocking = [ex = entry.runtime->blocking_executor()](std::function<void()> task) {
      boost::asio::post(ex, std::move(task));
    };
  }
  return run_shell(std::move(config), entry.minimized, std::move(build_app), std::move(tasks),
                   std::move(blocking), claim_folders);
}

}  // namespace hostdesk::lib
