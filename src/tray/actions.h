#pragma once
// What the tray's items and icon do, and start with system as the tray item
// and the commands share it. The parts that need the application object come
// in through Actions, filled by the set-up step.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/shell/shell.h"
#include "tray/menu.h"

namespace hostdesk::tray {

inline constexpr std::string_view kBrowserOff = "Browser access is turned off. Turn it on in the Dashboard.";

// The tray's item handles, registered as the shell's managed state once the
// tray is built; the status watcher and start with system find them there.
struct TrayMenu {
  platform::shell::Tray* tray = nullptr;
};
void manage_menu_handles(platform::shell::Shell& shell, platform::shell::Tray& tray);

// Work handed to the blocking runner that reaches into the shell and its tray.
// Such work may still be queued when the shell stops, so each piece runs
// through `guard`, and the shell's owner calls `finish` before the tray or
// the shell goes away: work that has not started by then does nothing, and
// work that is running is waited for.
class BlockingWork : public std::enable_shared_from_this<BlockingWork> {
 public:
  static std::shared_ptr<BlockingWork> create();

  // The piece to hand to the runner; it keeps this object alive.
  std::function<void()> guard(std::function<void()> fn);
  // Refuses every later piece and waits for the running ones. Later calls
  // return at once. Never from inside guarded work.
  void finish();
  bool finished() const;

 private:
  BlockingWork() = default;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  bool finished_ = false;
};

struct Actions {
  std::function<void()> show_window;
  // The latest status as the tray reads it; none while there is no status.
  std::function<std::optional<TrayInputs>()> snapshot;
  // Starts the toggle of "syncplay", "voice", "jellyfin" or "plex" as a task.
  std::function<void(std::string id)> toggle_service;
  // Starts an update check (ready false) or install (ready true) as a task.
  std::function<void(bool ready)> update_action;
  // Mints a sign-in link and opens it in the browser.
  std::function<Result<void>()> open_in_browser;
  // Runs blocking work off the main thread.
  std::function<void(std::function<void()>)> run_blocking;
  // Guards the tray's own blocking work against the shell stopping.
  std::shared_ptr<BlockingWork> blocking_work = BlockingWork::create();
  std::function<void()> quit;
  // Called after start with system was changed from the tray or by a command,
  // so that the window and the browser tabs show the new state too.
  std::function<void()> autostart_changed;
};

// The status watcher's part: applies the display rules of this snapshot to
// the tray when it is registered. Any thread.
void apply_status(platform::shell::Shell& shell, const nlohmann::json& snapshot);

// The menu handler: acts on one item id (unknown ids do nothing).
void on_menu_click(platform::shell::Shell& shell, const Actions& actions, std::string_view id);
// A left click on the icon brings the window up.
void on_icon_click(const Actions& actions);

// The browser panel's sign-in address for a one-time token.
std::string sign_in_url(std::uint16_t panel_port, std::string_view token);
// Opens the sign-in address with the opener; port 0 means the panel is off.
Result<void> open_sign_in(platform::shell::Shell& shell, std::uint16_t panel_port, std::string_view token);

// Start with system. A state that cannot be read counts as off.
bool autostart_enabled(platform::shell::Shell& shell);
// Switches the registration; on success, the state read back afterwards.
Result<bool> set_autostart_enabled(platform::shell::Shell& shell, bool on);
// Sets the "autostart" check mark from the system's state (when the tray exists).
void sync_autostart_item(platform::shell::Shell& shell);
// The tray item's click: flip, warn on failure, re-sync. Blocking.
void toggle_autostart_task(platform::shell::Shell& shell);
// Runs the start-up sync of the check mark on the blocking runner.
void spawn_autostart_sync(platform::shell::Shell& shell, const Actions& actions);

}  // namespace hostdesk::tray
