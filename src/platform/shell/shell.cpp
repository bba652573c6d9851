/*
 * Holds the one-answer rule behind Reply and the process-wide settings for restarts and the shell
 * factory. A restart passes through here in steps: an action is registered, the arguments are
 * marked due, and run_due_restart takes them and runs the action.
 */
#include "platform/shell/shell.h"

#include <atomic>
#include <mutex>

#include "platform/autostart.h"

namespace hostdesk::platform::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};

  // The exchange lets exactly one caller through, even when threads race. The flag is set before
  // the sink runs, so answered() can be true while the sink is still working.
  void answer(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    if (sink) sink(ok, std::move(text));
  }
  // Runs when the last Reply copy goes; after an earlier answer it does nothing.
  ~State() { answer(false, "The command ended without an answer"); }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve_json(std::string json_text) { state_->answer(true, std::move(json_text)); }
void Reply::reject(std::string text) { state_->answer(false, std::move(text)); }
bool Reply::answered() const { return state_->answered.load(); }

namespace {
std::atomic<ShellFactory> g_factory{nullptr};
std::mutex g_restart_mutex;
// Guarded by g_restart_mutex; while unset, restart_program() falls back to the running executable.
std::optional<std::filesystem::path> g_restart_program;
RestartAction g_restart_action;                         // g_restart_mutex
std::optional<std::vector<std::string>> g_restart_due;  // g_restart_mutex
}  // namespace

void set_restart_program(std::filesystem::path program) {
  std::lock_guard lock(g_restart_mutex);
  g_restart_program = std::move(program);
}

std::filesystem::path restart_program() {
  {
    std::lock_guard lock(g_restart_mutex);
    if (g_restart_program) return *g_restart_program;
  }
  return current_exe();
}

void set_restart_action(RestartAction action) {
  std::lock_guard lock(g_restart_mutex);
  g_restart_action = std::move(action);
}

bool has_restart_action() {
  std::lock_guard lock(g_restart_mutex);
  return static_cast<bool>(g_restart_action);
}

void mark_restart_due(std::vector<std::string> argv) {
  std::lock_guard lock(g_restart_mutex);
  g_restart_due = std::move(argv);
}

bool run_due_restart() {
  RestartAction action;
  std::vector<std::string> argv;
  {
    std::lock_guard lock(g_restart_mutex);
    // Without an action, due arguments stay stored for a later call.
    if (!g_restart_due || !g_restart_action) return true;
    action = g_restart_action;
    argv = std::move(*g_restart_due);
    // Moving out the value leaves the optional engaged; the reset is what keeps a second call from
    // restarting again.
    g_restart_due.reset();
  }
  // Called with the lock released, so the action may use the restart functions above without
  // deadlock.
  return action(argv);
}

void set_shell_factory(ShellFactory factory) { g_factory.store(factory); }
ShellFactory shell_factory() { return g_factory.load(); }

}  // namespace hostdesk::platform::shell
