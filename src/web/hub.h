#pragma once
// The browser control panel's process-wide state: the live-event channel,
// the stop signal of the running panel, the one-time sign-in links, the
// signed-in sessions and the port. Created on first use, never dropped.
//
// Locking: `stop_mutex` first; while holding it, turning the panel off takes
// `sessions_mutex` and then `links_mutex`, one at a time, never both. All
// three are short, non-suspending locks; none is held across a co_await.
// `port` is read without a lock.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace hostdesk::platform::shell {
class Shell;
}
namespace hostdesk::commands {
class Dispatcher;
}
namespace hostdesk::orchestrator {
struct StateSnapshot;
}
namespace hostdesk::logging {
struct LogEntry;
}

namespace hostdesk::web {

inline constexpr std::string_view kTarget = "web";
// Messages the live-event channel holds for a slow browser before it lags.
inline constexpr std::size_t kEventCapacity = 512;
inline constexpr std::uint16_t kPreferredPort = 8097;

struct PanelEvent {
  std::string_view kind;  // "status" or "log"; kEndOfRun marks the stop
  std::string data;       // compact JSON
};

// The kind of the marker sent on the channel when the panel is turned off:
// the streams of that run end there, so nothing published after the stop
// (the "turned off" log line) follows the final status. Never on the wire.
inline constexpr std::string_view kEndOfRun = "";

struct PanelLink {
  std::string token;
  platform::MonoTime created;
};

// One artwork image as the panel serves it.
struct PanelImage {
  std::string content_type;
  std::string bytes;
};
using ImageFetch =
    std::function<platform::Task<Result<PanelImage>>(const std::string& item_id, const std::string& kind)>;

// What the panel's server needs of the program: the shell (for the managed
// App), the command bodies, where to run, and where to listen.
struct PanelHandle {
  platform::shell::Shell* shell = nullptr;
  const commands::Dispatcher* commands = nullptr;
  boost::asio::any_io_executor executor;
  std::uint16_t preferred_port = kPreferredPort;
  // The artwork fetch of the Jellyfin library; unset answers every image 404.
  ImageFetch jellyfin_image;
};

// Stop signal: true (or closed) once the panel is turned off.
using StopSignal = platform::Watch<bool>;
using StopReceiver = StopSignal::Receiver;

// A count of things still open (the event streams of one run of the panel,
// the server tasks), each counted by a Ticket for as long as it lives. A
// cheap shared handle: copies count the same things. Thread-safe.
class Tally {
 public:
  class Ticket {
   public:
    Ticket() = default;  // counts nothing
    Ticket(Ticket&& other) noexcept : count_(std::exchange(other.count_, std::nullopt)) {}
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }

   private:
    friend class Tally;
    explicit Ticket(platform::Watch<std::size_t> count) : count_(std::move(count)) {}
    void release();
    std::optional<platform::Watch<std::size_t>> count_;
  };

  Ticket take();
  std::size_t count() const { return count_.get(); }
  // Completes once nothing is counted or `limit` has passed; false on the limit.
  platform::Task<bool> drained(std::chrono::milliseconds limit) const;

 private:
  platform::Watch<std::size_t> count_{0};
};

struct WebHub {
  platform::Broadcast<PanelEvent> events{kEventCapacity};
  std::mutex stop_mutex;
  std::optional<StopSignal> stop;  // present while the panel is on
  // With `stop`, once the server listens: closes its listener. Turning the
  // panel off calls it under the lock, so the port is free when the switch
  // answers and the next start can take it again.
  std::function<void()> close_listener;
  // With `stop`: the event streams open on the running panel. Its server
  // waits for them (bounded) before its graceful stop, so that what a stream
  // still had queued when the stop came reaches the browser.
  Tally streams;
  std::mutex links_mutex;
  std::vector<PanelLink> links;  // in the order issued
  std::mutex sessions_mutex;
  std::unordered_set<std::string> sessions;
  std::atomic<std::uint16_t> port{0};
  // Server tasks not yet ended (a stopped one still drains its connections).
  Tally servers;
  // JSON texts the publishers built: stays put while nobody listens.
  std::atomic<std::uint64_t> serialised{0};
  // Link ages are measured on this clock (tests step a ManualClock).
  std::atomic<const platform::Clock*> clock{&platform::system_clock()};
};

// The hub, built on first use.
WebHub& hub();

// Turns the panel on (starting the server task on handle.executor) or off
// (giving the stop signal, forgetting sessions and links). Never waits.
void apply_enabled(const PanelHandle& handle, bool enabled);

// The program's handle, stored once at set-up, for the switch below.
void set_panel_handle(PanelHandle handle);
// apply_enabled with the stored handle; turning on does nothing while none is stored.
void apply_enabled(bool enabled);

// Completes once the stop signal is given (value true, or the cell closed).
platform::Task<void> wait_stop(StopReceiver receiver);

// Publishers of the live-event channel; nothing is written while no browser
// listens.
void broadcast_status(const orchestrator::StateSnapshot& snapshot);
void publish_log(const logging::LogEntry& entry);

}  // namespace hostdesk::web
