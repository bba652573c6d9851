#include "web/hub.h"

#include "logging/app_log.h"
#include "logging/log.h"
#include "orchestrator/status.h"
#include "web/server.h"

namespace hostdesk::web {

namespace {
// Most snapshots and log lines fit after one or two growths of this.
constexpr std::size_t kJsonBufferStart = 128;
}  // namespace

WebHub& hub() {
  static WebHub* const instance = new WebHub();  // never dropped: detached tasks may outlive main
  return *instance;
}

void apply_enabled(const PanelHandle& handle, bool enabled) {
  auto& h = hub();
  std::lock_guard stop_lock(h.stop_mutex);
  if (enabled) {
    if (h.stop) return;
    h.stop.emplace(false);
    platform::spawn_detached(handle.executor, serve(handle, h.stop->subscribe()), kTarget);
    return;
  }
  if (!h.stop) return;
  StopSignal signal = std::move(*h.stop);
  h.stop.reset();
  signal.set(true);
  h.port.store(0);
  {
    std::lock_guard lock(h.sessions_mutex);
    h.sessions.clear();
  }
  {
    std::lock_guard lock(h.links_mutex);
    h.links.clear();
  }
  log::info(kTarget, "browser control panel turned off");
  signal.close();
}

namespace {
std::mutex g_handle_mutex;
std::optional<PanelHandle> g_handle;
}  // namespace

void set_panel_handle(PanelHandle handle) {
  std::lock_guard lock(g_handle_mutex);
  g_handle = std::move(handle);
}

void apply_enabled(bool enabled) {
  std::optional<PanelHandle> handle;
  {
    std::lock_guard lock(g_handle_mutex);
    handle = g_handle;
  }
  if (handle) {
    apply_enabled(*handle, enabled);
  } else if (!enabled) {
    apply_enabled(PanelHandle{}, false);
  }
}

platform::Task<void> wait_stop(StopReceiver receiver) {
  bool open = true;
  while (open && !receiver.get()) {
    open = co_await receiver.changed();
  }
}

void broadcast_status(const orchestrator::StateSnapshot& snapshot) {
  auto& h = hub();
  if (h.events.receiver_count() == 0) return;
  std::string text;
  text.reserve(kJsonBufferStart);
  snapshot.write_json(text);
  h.serialised.fetch_add(1, std::memory_order_relaxed);
  h.events.send(PanelEvent{"status", std::move(text)});
}

void publish_log(const logging::LogEntry& entry) {
  auto& h = hub();
  if (h.events.receiver_count() == 0) return;
  std::string text;
  text.reserve(kJsonBufferStart);
  entry.write_json(text);
  h.serialised.fetch_add(1, std::memory_order_relaxed);
  h.events.send(PanelEvent{"log", std::move(text)});
}

}  // namespace hostdesk::web
