#include "platform/shell/shell.h"

#include <atomic>

namespace hostdesk::platform::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    if (sink) sink(ok, std::move(text));
  }
  ~State() { answer(false, "The command ended without an answer"); }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve_json(std::string json_text) { state_->answer(true, std::move(json_text)); }
void Reply::reject(std::string text) { state_->answer(false, std::move(text)); }
bool Reply::answered() const { return state_->answered.load(); }

namespace {
std::atomic<ShellFactory> g_factory{nullptr};
}

void set_shell_factory(ShellFactory factory) { g_factory.store(factory); }
ShellFactory shell_factory() { return g_factory.load(); }

}  // namespace hostdesk::platform::shell
