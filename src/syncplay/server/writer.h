#pragma once
// The writer task of a Syncplay connection: the only code that writes to
// the stream. Lines waiting at one moment leave in one write; voice frames
// go one per pass, behind lines, and are dropped when older than 300 ms.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/runtime/sync.h"
#include "syncplay/server/outbound.h"

namespace hostdesk::platform {
class Notify;
}

namespace hostdesk::syncplay {

class LineStream;

// Shared between the writer and its session: set when the writer has ended.
struct WriterState {
  bool ended = false;  // touched on the connection's strand only
  std::shared_ptr<platform::Notify> done;
};

// Runs until the queue is finished, a close was written, a write failed or
// the peer took nothing for 15 s. At the end it cancels the session's pending
// read (so the session notices at once) and shuts the sending side down.
boost::asio::awaitable<void> run_writer(std::shared_ptr<LineStream> stream, OutboundReceiver rx,
                                        std::string peer, const platform::Clock& clock,
                                        std::shared_ptr<WriterState> state);

}  // namespace hostdesk::syncplay
