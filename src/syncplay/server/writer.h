#pragma once
// The writer task of a Syncplay connection: the only code that writes to
// the stream. Lines waiting at one moment leave in one write; voice frames
// go one per pass, behind lines, and are dropped when older than 300 ms.

#include <boost/asio/awaitable.hpp>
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

class WriterWake;

// Shared between the writer and its session, touched on the connection's
// strand only (but `done`).
struct WriterState {
  bool ended = false;  // the writer has ended
  // Set while the writer waits for its queue holding nothing of its own:
  // then recall_writer makes it leave without closing anything.
  WriterWake* parked = nullptr;
  bool leave = false;
  // Notified when the writer ends, or leaves.
  std::shared_ptr<platform::Notify> done;
  // The queue of a writer that left, for a writer on the connection's new
  // thread to go on with.
  std::optional<OutboundReceiver> handed_back;
};

// For a connection that moves to another thread: makes its parked writer
// (`state.parked` set) return, its queue in `handed_back`, and notify `done`.
void recall_writer(WriterState& state);

// Runs until the queue is finished, a close was written, a write failed or
// the peer took nothing for 15 s. At the end it cancels the session's pending
// read (so the session notices at once) and shuts the sending side down.
boost::asio::awaitable<void> run_writer(std::shared_ptr<LineStream> stream, OutboundReceiver rx,
                                        std::string peer, const platform::Clock& clock,
                                        std::shared_ptr<WriterState> state);

}  // namespace hostdesk::syncplay
