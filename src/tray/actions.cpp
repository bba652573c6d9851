/*
 * Carries out what the tray's menu and icon ask for. A click arrives as an item id and is turned
 * into a call on the shell or on one of the Actions callbacks, where an unset callback makes the
 * click do nothing or fail softly. Autostart changes go through run_blocking, which wraps them in
 * a BlockingWork guard so that finish can hold them off the shell and tray during shutdown. The
 * tray itself is found through the shell's managed state, so manage_menu_handles has to run before
 * status or check marks can show.
 */
#include "tray/actions.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace hostdesk::tray {

namespace {
constexpr std::string_view kTarget = "tray";

void run_blocking(const Actions& actions, std::function<void()> fn) {
  // Guarded before it is handed over: the test for a finished shell then happens when the piece
  // runs, not when it is queued. Without a runner it runs on the calling thread.
  if (actions.blocking_work) fn = actions.blocking_work->guard(std::move(fn));
  if (actions.run_blocking) {
    actions.run_blocking(std::move(fn));
  } else {
    fn();
  }
}
}  // namespace

std::shared_ptr<BlockingWork> BlockingWork::create() {
  // make_shared cannot reach the private constructor. Shared ownership is required, since guard
  // calls shared_from_this.
  return std::shared_ptr<BlockingWork>(new BlockingWork());
}

std::function<void()> BlockingWork::guard(std::function<void()> fn) {
  return [self = shared_from_this(), fn = std::move(fn)] {
    {
      // The test and the count share one lock. Otherwise finish could see a count of zero between
      // them and return while this piece goes on to run.
      std::lock_guard lock(self->mutex_);
      if (self->finished_) return;
      ++self->running_;
    }
    // A destructor lowers the count, so finish is released even when fn throws.
    struct Done {
      BlockingWork& work;
      ~Done() {
        std::lock_guard lock(work.mutex_);
        if (--work.running_ == 0) work.idle_.notify_all();
      }
    } done{*self};
    fn();
  };
}

void BlockingWork::finish() {
  std::unique_lock lock(mutex_);
  // Set before waiting, so no new piece can start and the count can only fall. The wait gives up
  // the mutex, which the running pieces need to count themselves out.
  finished_ = true;
  idle_.wait(lock, [this] { return running_ == 0; });
}

bool BlockingWork::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void manage_menu_handles(platform::shell::Shell& shell, platform::shell::Tray& tray) {
  shell.manage(std::make_shared<TrayMenu>(TrayMenu{&tray}));
}

void apply_status(platform::shell::Shell& shell, const nlohmann::json& snapshot) {
  if (auto menu = shell.state<TrayMenu>(); menu && menu->tray)
    apply(display(inputs_from_snapshot(snapshot)), *menu->tray);
}

void on_menu_click(platform::shell::Shell& shell, const Actions& actions, std::string_view id) {
  // Fetched only by the items that need it, at the moment of the click.
  const auto snapshot = [&]() -> std::optional<TrayInputs> {
    return actions.snapshot ? actions.snapshot() : std::nullopt;
  };
  if (id == "open") {
    if (actions.show_window) actions.show_window();
  } else if (id == "open-browser") {
    Result<void> r = actions.open_in_browser ? actions.open_in_browser() : fail(std::string(kBrowserOff));
    if (!r) log::warn(kTarget, "could not open the control panel in a browser", {{"error", r.error()}});
  } else if (id == "syncplay" || id == "voice" || id == "jellyfin" || id == "plex") {
    if (actions.toggle_service) actions.toggle_service(std::string(id));
  } else if (id == "copy-syncplay") {
    if (auto s = snapshot()) {
      if (auto address = syncplay_address(*s)) (void)shell.write_clipboard(*address);
    }
  } else if (id == "open-jellyfin") {
    if (auto s = snapshot(); s && s->jellyfin_local) (void)shell.open_url(*s->jellyfin_local);
  } else if (id == "open-plex") {
    if (auto s = snapshot(); s && s->plex_local) (void)shell.open_url(*s->plex_local);
  } else if (id == "autostart") {
    // The callback is copied because the work may run after this call has returned. The shell is
    // only referenced and relies on the guard.
    run_blocking(actions, [&shell, changed = actions.autostart_changed] {
      toggle_autostart_task(shell);
      if (changed) changed();
    });
  } else if (id == "update") {
    auto s = snapshot();
    // Without a snapshot this is false, which asks for a check and not an install.
    if (actions.update_action) actions.update_action(s && s->update_phase == "ready");
  } else if (id == "quit") {
    if (actions.quit) actions.quit();
  }
}

void on_icon_click(const Actions& actions) {
  if (actions.show_window) actions.show_window();
}

std::string sign_in_url(std::uint16_t panel_port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/api/auth?token={}", panel_port, token);
}

Result<void> open_sign_in(platform::shell::Shell& shell, std::uint16_t panel_port, std::string_view token) {
  if (panel_port == 0) return fail(std::string(kBrowserOff));
  return shell.open_url(sign_in_url(panel_port, token));
}

bool autostart_enabled(platform::shell::Shell& shell) {
  auto on = shell.autostart().is_enabled();
  return on && *on;
}

Result<bool> set_autostart_enabled(platform::shell::Shell& shell, bool on) {
  auto& facility = shell.autostart();
  auto r = on ? facility.enable() : facility.disable();
  if (!r) return fail(r.error());
  // Read back from the system, so the result can differ from `on` although the call succeeded.
  return autostart_enabled(shell);
}

void sync_autostart_item(platform::shell::Shell& shell) {
  const bool on = autostart_enabled(shell);
  if (auto menu = shell.state<TrayMenu>(); menu && menu->tray) menu->tray->set_checked("autostart", on);
}

void toggle_autostart_task(platform::shell::Shell& shell) {
  const bool cur = autostart_enabled(shell);
  if (auto r = set_autostart_enabled(shell, !cur); !r) {
    log::warn(kTarget, "could not change start-with-system", {{"error", r.error()}});
  }
  // Runs after a failure too, so the check mark shows the real state and not the one the click
  // wanted.
  sync_autostart_item(shell);
}

void spawn_autostart_sync(platform::shell::Shell& shell, const Actions& actions) {
  run_blocking(actions, [&shell] { sync_autostart_item(shell); });
}

}  // namespace hostdesk::tray
