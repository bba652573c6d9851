#pragma once
// The page side of the command bridge and the event road, shared by every
// shell implementation: the script injected into the page, the messages it
// posts, the reply envelope, and the queue that holds events until the page
// listens.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/shell/shell.h"

namespace hostdesk::platform::shell {

// Name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "hostdesk";
// The custom URI scheme and the address the main window opens.
inline constexpr std::string_view kScheme = "hostdesk";
inline constexpr std::string_view kAppUrl = "hostdesk://app/index.html";

// Injected at document start in the main frame. It defines window.__hostdesk
// (also as window.__CVHD_BRIDGE__, with window.__CVHD_WINDOW__ = true):
//   invoke(cmd, args) -> Promise of the reply value, rejected with the text
//   listen(event, callback) -> function that removes the listener; the first
//             listen reports the page ready at the end of the current turn
//   ready()   reports the page ready: queued events are delivered from now on
//   writeText(text) -> Promise; puts the text on the desktop clipboard
//   isWindow  true (the browser panel's page has no __hostdesk)
std::string_view bridge_script();

// One message posted by the bridge script, parsed.
struct ReadyMessage {};
struct ClipboardMessage {
  std::string text;
};
using PageMessage = std::variant<ReadyMessage, ClipboardMessage, Invoke>;
Result<PageMessage> parse_page_message(std::string_view text);

// The text a reply is handed back to the page as.
std::string reply_envelope(bool ok, std::string_view text);

// The script that delivers one event to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// Events for the page: held while the page is not ready (a new page load
// makes it not ready again), at most kMaxQueuedEvents, dropping the oldest.
// Not thread-safe: the shell uses it on its main thread.
struct PageEvent {
  std::string event;
  std::string payload_json;
};

class EventQueue {
 public:
  static constexpr std::size_t kMaxQueuedEvents = 512;

  // Returns the event when it is to be delivered now, none when it was queued.
  std::optional<PageEvent> push(PageEvent event);
  // The page reported ready: returns the queued events in order.
  std::deque<PageEvent> mark_ready();
  void mark_not_ready() { ready_ = false; }
  bool ready() const { return ready_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  bool ready_ = false;
  std::deque<PageEvent> queue_;
};

// The answer of the custom scheme for one request path.
struct SchemeAnswer {
  int status = 200;
  std::string_view mime;
  std::string_view body;
};
SchemeAnswer resolve_asset(std::string_view path);
// The content-security policy every page file is served with.
std::string_view content_security_policy();

}  // namespace hostdesk::platform::shell
