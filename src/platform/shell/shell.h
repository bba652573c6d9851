#pragma once
// The desktop web-view shell as the rest of the program sees it: one window
// "main" showing the embedded interface, the command bridge from its page,
// application events to it, the tray, the clipboard, the opener, the folder
// dialog, start with system and the run/exit events. The GTK implementation
// lives in platform/gtk; platform/shell/headless.h serves tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/autostart.h"
#include "platform/result.h"

namespace hostdesk::platform::shell {

// An exit request with this code restarts the program; it cannot be prevented.
inline constexpr std::int32_t kRestartCode = 2147483647;
inline constexpr std::string_view kMainWindow = "main";

struct ShellConfig {
  // D-Bus name of the single-instance facility.
  std::string app_id = "com.corvanith.hostdesk";
  std::string title = "CorvanithHostdesk";
  int width = 1080;
  int height = 740;
  int min_width = 820;
  int min_height = 560;
  // The process arguments, program name first: a restart starts them again.
  std::vector<std::string> argv;
  // The one argument the start-with-system entry launches the program with.
  std::string autostart_argument = "--minimized";
  // Scripts added to the page after the bridge script (tests observe the page through them).
  std::vector<std::string> extra_user_scripts;
};

// The answer to one command call of the page. Copies share one call; the first
// answer wins, later ones are dropped. Safe to answer from any thread. A call
// whose last copy goes away unanswered is rejected, so the page never hangs.
class Reply {
 public:
  // ok: `text` is the reply's JSON text; otherwise the rejection text.
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Reply(Sink sink);

  void resolve_json(std::string json_text);
  void resolve(const nlohmann::json& value) { resolve_json(value.dump()); }
  void resolve_null() { resolve_json("null"); }
  void reject(std::string text);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One command call from the page: the name and its JSON arguments, or a raw
// byte payload in place of the arguments.
struct Invoke {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;
};
using InvokeHandler = std::function<void(Invoke, Reply)>;

struct WindowEvent {
  enum class Kind : std::uint8_t { close_requested, destroyed, focused, unfocused };
  std::string label;
  Kind kind;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

struct RunEvent {
  enum class Kind : std::uint8_t { ready, exit_requested, exit };
  Kind kind;
  std::optional<std::int32_t> code;  // exit requests: the code asked for, none when the shell raised it
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

struct MenuEntry {
  enum class Kind : std::uint8_t { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  // Created (its handle exists) but not put into the menu.
  bool in_menu = true;
};

struct TrayConfig {
  std::string id = "main";
  std::string tooltip;
  std::vector<MenuEntry> entries;
  // The item a left click on the icon stands for (desktops that report one).
  std::string icon_click_item = "open";
  std::function<void(std::string id)> on_menu_click;
  std::function<void()> on_icon_click;
};

// The tray icon with its menu. Setters are safe from any thread (the GTK
// implementation forwards them to the main thread); an unknown id is ignored.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_label(std::string_view id, std::string text) = 0;
  virtual void set_enabled(std::string_view id, bool enabled) = 0;
  virtual void set_checked(std::string_view id, bool checked) = 0;
  virtual void set_tooltip(std::string text) = 0;
};

class Shell {
 public:
  struct Handlers {
    // Runs once on the main thread when this process turns out to be the
    // program's running copy (a launch that hands over to one never runs it),
    // before the window or anything else is made. A failure writes its text
    // and a line feed to standard error and ends the process with code 1.
    std::function<Result<void>(Shell&)> claim;
    // Runs once on the main thread when the event loop is ready.
    std::function<Result<void>(Shell&)> setup;
    std::function<void(Shell&, WindowEvent&)> on_window_event;
    std::function<void(Shell&, std::vector<std::string> args, std::string cwd)> on_second_instance;
    std::function<void(Shell&, RunEvent&)> on_run_event;
    InvokeHandler invoke;
  };

  virtual ~Shell() = default;

  // Runs the event loop on this thread until an exit goes through; returns
  // the process exit code (0 after a restart, which has started the new copy).
  virtual int run(Handlers handlers) = 0;

  // Runs `fn` on the main thread, later. Safe from any thread.
  virtual void post(std::function<void()> fn) = 0;

  // The main window; every call is a no-op while it does not exist.
  virtual bool has_main_window() const = 0;
  virtual bool main_window_visible() const = 0;
  virtual void unminimize_main_window() = 0;
  virtual void show_main_window() = 0;
  virtual void focus_main_window() = 0;
  virtual void hide_main_window() = 0;

  // Sends an application event to the page; the payload is JSON text. Events
  // wait (a bounded queue) until the page reports that it listens. Any thread.
  virtual void emit(std::string event, std::string payload_json) = 0;

  // Builds the tray icon; main thread. The tray lives as long as the shell.
  virtual Result<Tray*> create_tray(TrayConfig config) = 0;
  virtual Tray* tray() = 0;

  virtual Result<void> write_clipboard(std::string text) = 0;
  // The desktop's default handler for a web link, and the file manager for a folder.
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // Shows a folder chooser over the main window; `done` gets the chosen
  // local path, or none when cancelled. Called on the main thread.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> done) = 0;

  virtual Autostart& autostart() = 0;

  // Raises an exit request with this code (kRestartCode restarts); the
  // run-event handler may prevent it. Any thread.
  virtual void request_exit(std::int32_t code) = 0;
  void request_restart() { request_exit(kRestartCode); }

  // Managed state: one shared object per type; a second registration is ignored.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return managed_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

// The program file a restart starts: the file an update put in place, once
// one did (the running executable's own name then reads "... (deleted)"),
// else the running executable. Any thread.
void set_restart_program(std::filesystem::path program);
std::filesystem::path restart_program();

// A restart of an installed update, in place of the shell's own start of
// restart_program(): it watches the new copy start and puts the old file
// back when it does not. The shell only marks it due at the end of its loop;
// the process entry runs it last, once the runtime and everything on it are
// gone, so that this process holds no port or file the new copy needs.
// Returns whether a copy of the program runs. Any thread.
using RestartAction = std::function<bool(const std::vector<std::string>& argv)>;
void set_restart_action(RestartAction action);
bool has_restart_action();
// The shell's loop ended in a restart with these arguments, left to the action.
void mark_restart_due(std::vector<std::string> argv);
// Runs the action of a restart marked due; true when none is due.
bool run_due_restart();

// The program's shell implementation, chosen by the executable (the GTK one)
// before the process entry runs; tests leave it unset or set the headless one.
using ShellFactory = std::unique_ptr<Shell> (*)(ShellConfig config);
void set_shell_factory(ShellFactory factory);
ShellFactory shell_factory();

}  // namespace hostdesk::platform::shell
