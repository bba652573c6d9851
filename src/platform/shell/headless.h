#pragma once
// A shell without a display, for tests: the same interface, an event loop of
// posted tasks on the thread that calls run(), and everything the desktop
// would show recorded for inspection. The test-side hooks (page_ready,
// invoke, request_close, second_launch) act as the page, the window manager
// and a second process would.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/shell/page_bridge.h"
#include "platform/shell/shell.h"

namespace hostdesk::platform::shell {

class HeadlessTray : public Tray {
 public:
  explicit HeadlessTray(TrayConfig config);
  void set_label(std::string_view id, std::string text) override;
  void set_enabled(std::string_view id, bool enabled) override;
  void set_checked(std::string_view id, bool checked) override;
  void set_tooltip(std::string text) override;

  // Snapshots of what the tray shows.
  std::vector<MenuEntry> entries() const;
  std::optional<MenuEntry> entry(std::string_view id) const;
  std::string tooltip() const;
  // A click on a menu item or the icon, as the desktop would deliver it.
  void click(std::string_view id) const;
  void click_icon() const;

 private:
  mutable std::mutex mutex_;
  TrayConfig config_;
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(ShellConfig config = {});
  ~HeadlessShell() override;

  int run(Handlers handlers) override;
  void post(std::function<void()> fn) override;

  bool has_main_window() const override;
  bool main_window_visible() const override;
  void unminimize_main_window() override;
  void show_main_window() override;
  void focus_main_window() override;
  void hide_main_window() override;

  void emit(std::string event, std::string payload_json) override;
  Result<Tray*> create_tray(TrayConfig config) override;
  Tray* tray() override;
  Result<void> write_clipboard(std::string text) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;
  Autostart& autostart() override { return autostart_; }
  void request_exit(std::int32_t code) override;

  // --- test hooks ---
  // Runs `fn` on the loop thread and waits for it.
  void sync(std::function<void()> fn);
  void page_ready();
  void page_reload();
  // A command call from the page; the future holds {ok, text}.
  std::future<std::pair<bool, std::string>> invoke(Invoke call);
  // The window manager's close button; returns whether the close was prevented.
  bool request_close();
  void second_launch(std::vector<std::string> args);
  void minimize();

  void set_opener_result(Result<void> r);
  void set_folder_answer(std::optional<std::string> answer);

  std::vector<std::pair<std::string, std::string>> delivered_events() const;
  std::vector<std::string> opened() const;
  std::string clipboard() const;
  HeadlessTray* headless_tray() { return tray_.get(); }
  bool minimized() const;
  bool restarted() const { return restarted_; }
  // The program file the restart would start (restart_program() at the time).
  std::filesystem::path restarted_program() const {
    std::lock_guard lock(mutex_);
    return restarted_program_;
  }

 private:
  void handle_exit_request(std::optional<std::int32_t> code);

  ShellConfig config_;
  Autostart autostart_;
  Handlers handlers_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  std::filesystem::path restarted_program_;  // mutex_

  // Owned by the loop thread except where the mutex is named.
  EventQueue events_;
  std::vector<std::pair<std::string, std::string>> delivered_;  // mutex_
  bool window_ = true;
  bool visible_ = false;    // mutex_
  bool minimized_ = false;  // mutex_
  std::unique_ptr<HeadlessTray> tray_;
  std::string clipboard_;                     // mutex_
  std::vector<std::string> opened_;           // mutex_
  Result<void> opener_result_;                // mutex_
  std::optional<std::string> folder_answer_;  // mutex_
};

}  // namespace hostdesk::platform::shell
