#pragma once
// The writer task of a Syncplay connection: the only code that writes to
// the stream. Lines waiting at one moment leave in one write; voice frames
// go one per pass, behind lines, and are dropped when older than 300 ms.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/runtime/sync.h"
#include "syncplay/server/outbound.h"

namespace hostdesk::platform {
class Notify;
}

namespace hostdesk::syncplay {

class LineStream;

// Shared between the writer and its session, touched on the connection's
// strand only (but `done` and `left`).
struct WriterState {
  bool ended = false;  // the writer has ended
  std::shared_ptr<platform::Notify> done;

  // Moving the connection to another thread. While `parked` the writer
  // waits for its queue and holds nothing of its own; a session that sets
  // `leave` and calls `wake` makes it return without closing anything, with
  // its queue in `handed_back` and `left` notified, for a writer on the new
  // thread to go on with.
  bool parked = false;
  bool leave = false;
  std::function<void()> wake;
  std::optional<OutboundReceiver> handed_back;
  std::shared_ptr<platform::Notify> left;
};

// Runs until the queue is finished, a close was written, a write failed or
// the peer took nothing for 15 s. At the end it cancels the session's pending
// read (so the session notices at once) and shuts the sending side down.
boost::asio::awaitable<void> run_writer(std::shared_ptr<LineStream> stream, OutboundReceiver rx,
                                        std::string peer, const platform::Clock& clock,
                                        std::shared_ptr<WriterState> state);

}  // namespace hostdesk::syncplay
