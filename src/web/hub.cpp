#include "web/hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/app_log.h"
#include "logging/log.h"
#include "orchestrator/status.h"
#include "platform/runtime/awaitable_operators.h"
#include "web/server.h"

namespace hostdesk::web {

namespace {
// Most snapshots and log lines fit after one or two growths of this.
constexpr std::size_t kJsonBufferStart = 128;
}  // namespace

void Tally::Ticket::release() {
  if (count_) count_->modify([](std::size_t& n) { --n; });
  count_.reset();
}

Tally::Ticket& Tally::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::exchange(other.count_, std::nullopt);
  }
  return *this;
}

Tally::Ticket Tally::take() {
  count_.modify([](std::size_t& n) { ++n; });
  return Ticket(count_);
}

namespace {

platform::Task<bool> wait_zero(platform::Watch<std::size_t> count, std::chrono::milliseconds limit) {
  using namespace hostdesk::platform::awaitable_operators;
  auto seen = count.subscribe();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  while (seen.get() > 0) {
    auto woke =
        co_await (seen.changed() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (woke.index() == 1) co_return seen.get() == 0;
  }
  co_return true;
}

}  // namespace

platform::Task<bool> Tally::drained(std::chrono::milliseconds limit) const {
  return wait_zero(count_, limit);
}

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
    h.streams = Tally();
    auto running = h.servers.take();
    // Posted, never started inline: called on a runtime thread (a settings
    // change from the interface), spawning would run the task at once, and
    // it takes the stop lock held here.
    boost::asio::post(handle.executor,
                      [ex = handle.executor,
                       task = serve(handle, h.stop->subscribe(), h.streams, std::move(running))]() mutable {
                        platform::spawn_detached(ex, std::move(task), kTarget);
                      });
    return;
  }
  if (!h.stop) return;
  StopSignal signal = std::move(*h.stop);
  h.stop.reset();
  // First of all: no connection may wait in a backlog nobody serves while
  // the old server lets its open requests finish.
  if (auto close = std::exchange(h.close_listener, nullptr)) close();
  // Under the stop lock, so only streams of this run see the marker.
  h.events.send(PanelEvent{kEndOfRun, std::string()});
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
