#pragma once
// The GTK 3 / WebKitGTK 4.1 shell. Everything here runs on the main thread
// (the GTK thread) unless a function says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <thread>

#include "platform/shell/page_bridge.h"
#include "platform/shell/shell.h"

namespace hostdesk::platform::gtk {

// Runs `fn` on the main loop, later. Safe from any thread.
void post_to_main(std::function<void()> fn);

// The shell's factory, for the executable to install.
std::unique_ptr<shell::Shell> make_shell(shell::ShellConfig config);

// The tray icon through libayatana-appindicator3 (or libappindicator3),
// loaded at run time. Fails when neither library can be loaded.
Result<std::unique_ptr<shell::Tray>> make_indicator_tray(shell::TrayConfig config,
                                                         const std::string& icon_dir,
                                                         const std::string& icon_name);

// Writes the program's 64x64 icon as "<dir>/<name>.png"; returns the file.
Result<std::string> write_app_icon(const std::string& dir, const std::string& name);

class GtkShell final : public shell::Shell {
 public:
  explicit GtkShell(shell::ShellConfig config);
  ~GtkShell() override;

  int run(Handlers handlers) override;
  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

  bool has_main_window() const override { return window_ != nullptr; }
  bool main_window_visible() const override;
  void unminimize_main_window() override;
  void show_main_window() override;
  void focus_main_window() override;
  void hide_main_window() override;

  void emit(std::string event, std::string payload_json) override;
  Result<shell::Tray*> create_tray(shell::TrayConfig config) override;
  shell::Tray* tray() override { return tray_.get(); }
  Result<void> write_clipboard(std::string text) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;
  Autostart& autostart() override { return autostart_; }
  void request_exit(std::int32_t code) override;

  // Used by the window's callbacks (main_window.cpp).
  void build_window();
  void page_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void page_load_started() { events_.mark_not_ready(); }
  bool window_close_requested();
  void window_destroyed();

 private:
  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);

  void deliver(const shell::PageEvent& event);
  void handle_exit_request(std::optional<std::int32_t> code);
  std::string icon_dir() const;
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  shell::ShellConfig config_;
  Autostart autostart_;
  Handlers handlers_;
  std::thread::id main_thread_;
  GtkApplication* app_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // the session bus while registered on it
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string icon_file_;
  shell::EventQueue events_;
  std::unique_ptr<shell::Tray> tray_;
  bool activated_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
  bool restart_ = false;
};

}  // namespace hostdesk::platform::gtk
