/*
 * Runs the shell without a display, keeping window, tray, clipboard and opener state in fields
 * that can be set and read back. run() works through one task queue on its calling thread until an
 * exit code is set, and emits, page changes, invocations and close requests reach that thread
 * through post(). The queue's mutex also guards recorded state, and is released before a task runs
 * because tasks lock it themselves. sync() waits for its task, so it needs run() to be active on
 * another thread.
 */
#include "platform/shell/headless.h"

#include <cstdio>

namespace hostdesk::platform::shell {

HeadlessTray::HeadlessTray(TrayConfig config) : config_(std::move(config)) {}

namespace {
// Returns the first match, or null for an unknown id, which the setters then ignore. The pointer
// leads into the vector, so it may be used only while the caller's lock, or its own copy, keeps
// the entries in place.
MenuEntry* find_entry(std::vector<MenuEntry>& entries, std::string_view id) {
  for (auto& e : entries) {
    if (e.kind != MenuEntry::Kind::separator && e.id == id) return &e;
  }
  return nullptr;
}
}  // namespace

void HeadlessTray::set_label(std::string_view id, std::string text) {
  std::lock_guard lock(mutex_);
  if (auto* e = find_entry(config_.entries, id)) e->label = std::move(text);
}
void HeadlessTray::set_enabled(std::string_view id, bool enabled) {
  std::lock_guard lock(mutex_);
  if (auto* e = find_entry(config_.entries, id)) e->enabled = enabled;
}
void HeadlessTray::set_checked(std::string_view id, bool checked) {
  std::lock_guard lock(mutex_);
  // Entries of another kind keep their checked value untouched.
  if (auto* e = find_entry(config_.entries, id); e != nullptr && e->kind == MenuEntry::Kind::check) {
    e->checked = checked;
  }
}
void HeadlessTray::set_tooltip(std::string text) {
  std::lock_guard lock(mutex_);
  config_.tooltip = std::move(text);
}
std::vector<MenuEntry> HeadlessTray::entries() const {
  std::lock_guard lock(mutex_);
  return config_.entries;
}
std::optional<MenuEntry> HeadlessTray::entry(std::string_view id) const {
  std::lock_guard lock(mutex_);
  // find_entry needs a mutable vector, which this const method can only offer as a copy.
  auto copy = config_.entries;
  if (auto* e = find_entry(copy, id)) return *e;
  return std::nullopt;
}
std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return config_.tooltip;
}
// Runs the handler on the caller's thread and without the lock, so the handler may itself call the
// setters. The id is passed on without a lookup.
void HeadlessTray::click(std::string_view id) const {
  if (config_.on_menu_click) config_.on_menu_click(std::string(id));
}
void HeadlessTray::click_icon() const {
  if (config_.on_icon_click) config_.on_icon_click();
}

HeadlessShell::HeadlessShell(ShellConfig config)
    : config_(std::move(config)),
      autostart_("corvanithhostdesk", current_exe(), {config_.autostart_argument}) {}

HeadlessShell::~HeadlessShell() = default;

// claim comes before setup, and a failure of either returns 1 before any queued task has run.
int HeadlessShell::run(Handlers handlers) {
  handlers_ = std::move(handlers);
  if (handlers_.claim) {
    if (auto r = handlers_.claim(*this); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  if (handlers_.setup) {
    if (auto r = handlers_.setup(*this); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      return 1;
    }
  }
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !tasks_.empty() || exit_code_; });
      // The exit code ends the loop only once the queue is empty. If two tasks are still waiting
      // when it is set, both run first, as do tasks they post.
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  std::lock_guard lock(mutex_);
  return *exit_code_;
}

// The task is only queued, even when the caller is already on the loop's thread, so it runs after
// the current task has returned.
void HeadlessShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool HeadlessShell::has_main_window() const { return window_; }
bool HeadlessShell::main_window_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool HeadlessShell::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
void HeadlessShell::unminimize_main_window() {
  std::lock_guard lock(mutex_);
  minimized_ = false;
}
void HeadlessShell::show_main_window() {
  std::lock_guard lock(mutex_);
  visible_ = true;
}
void HeadlessShell::focus_main_window() {}
void HeadlessShell::hide_main_window() {
  std::lock_guard lock(mutex_);
  visible_ = false;
}

void HeadlessShell::emit(std::string event, std::string payload_json) {
  post([this, e = PageEvent{std::move(event), std::move(payload_json)}]() mutable {
    // An empty result means there is nothing to deliver yet; page_ready() later records what
    // mark_ready() hands back. These calls are made inside posted tasks, which keeps them on one
    // thread without holding mutex_.
    if (auto now = events_.push(std::move(e))) {
      std::lock_guard lock(mutex_);
      delivered_.emplace_back(now->event, now->payload_json);
    }
  });
}

Result<Tray*> HeadlessShell::create_tray(TrayConfig config) {
  // A second call fails instead of replacing the tray, so the pointer given out by the first stays
  // valid.
  if (tray_) return fail("the tray icon main exists already");
  tray_ = std::make_unique<HeadlessTray>(std::move(config));
  return tray_.get();
}
Tray* HeadlessShell::tray() { return tray_.get(); }

Result<void> HeadlessShell::write_clipboard(std::string text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
  return {};
}

Result<void> HeadlessShell::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  // A failure set beforehand is returned before the URL is recorded, so opened() lists only the
  // calls that succeeded.
  if (!opener_result_) return opener_result_;
  opened_.push_back(url);
  return {};
}

Result<void> HeadlessShell::open_path(const std::filesystem::path& path) { return open_url(path.string()); }

void HeadlessShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  // The answer is copied out first so that done runs without the lock and may call back into the
  // shell.
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    answer = folder_answer_;
  }
  done(std::move(answer));
}

// Queued like other work, so tasks posted earlier run before the exit is considered.
void HeadlessShell::request_exit(std::int32_t code) {
  post([this, code] { handle_exit_request(code); });
}

// Must run on the loop's thread, as it calls a handler. An empty code means that the last window
// closed.
void HeadlessShell::handle_exit_request(std::optional<std::int32_t> code) {
  RunEvent event{RunEvent::Kind::exit_requested, code};
  if (handlers_.on_run_event) handlers_.on_run_event(*this, event);
  const bool restart = code && *code == kRestartCode;
  // A handler can hold back an ordinary exit, and the loop then carries on, but a restart goes
  // ahead regardless.
  if (event.exit_prevented && !restart) return;
  std::lock_guard lock(mutex_);
  restarted_ = restart;
  if (restart) restarted_program_ = restart_program();
  // Code 3 makes run() return 3, while a restart or a missing code makes it return 0.
  exit_code_ = restart ? 0 : code.value_or(0);
  cv_.notify_all();
}

// Blocks until fn has run. Calling it from the loop's own thread would wait forever, since the
// task could not start.
void HeadlessShell::sync(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  // Capturing by reference works because this frame stays alive until the task has set the
  // promise.
  post([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

void HeadlessShell::page_ready() {
  post([this] {
    // The held events are recorded within this one task, so they come before events whose emit
    // tasks run later.
    auto queued = events_.mark_ready();
    std::lock_guard lock(mutex_);
    for (auto& e : queued) delivered_.emplace_back(std::move(e.event), std::move(e.payload_json));
  });
}

void HeadlessShell::page_reload() {
  post([this] { events_.mark_not_ready(); });
}

std::future<std::pair<bool, std::string>> HeadlessShell::invoke(Invoke call) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. It
  // also lets a handler keep the reply and answer after the task has ended.
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  post([this, promise, call = std::move(call)]() mutable {
    Reply reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
    if (handlers_.invoke) {
      handlers_.invoke(std::move(call), std::move(reply));
    }
  });
  return future;
}

bool HeadlessShell::request_close() {
  bool prevented = false;
  sync([&] {
    WindowEvent event{std::string(kMainWindow), WindowEvent::Kind::close_requested};
    if (handlers_.on_window_event) handlers_.on_window_event(*this, event);
    prevented = event.close_prevented;
    if (!prevented) {
      // The window is gone even if on_run_event then prevents the exit, in which case the loop
      // runs on without one.
      window_ = false;
      {
        // This lock must end before handle_exit_request(), which takes the same mutex.
        std::lock_guard lock(mutex_);
        visible_ = false;
      }
      // The last window went away: the shell asks to exit, without a code.
      handle_exit_request(std::nullopt);
    }
  });
  return prevented;
}

// Returns only after the handler has finished, so its effects can be checked straight away.
void HeadlessShell::second_launch(std::vector<std::string> args) {
  sync([&] {
    if (handlers_.on_second_instance) handlers_.on_second_instance(*this, std::move(args), "/");
  });
}

void HeadlessShell::minimize() {
  std::lock_guard lock(mutex_);
  minimized_ = true;
}

void HeadlessShell::set_opener_result(Result<void> r) {
  std::lock_guard lock(mutex_);
  opener_result_ = std::move(r);
}
void HeadlessShell::set_folder_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  folder_answer_ = std::move(answer);
}
// Returns a copy, so the caller can inspect it while the loop goes on recording.
std::vector<std::pair<std::string, std::string>> HeadlessShell::delivered_events() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}
std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::string HeadlessShell::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

}  // namespace hostdesk::platform::shell
