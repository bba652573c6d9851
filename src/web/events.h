#pragma once
// The panel's live events as one server-sent event stream: GET /api/events
// relays the hub's channel ("status", "log"), tells a lagging page "resync",
// and ends when the panel stops.

#include <memory>
#include <optional>

#include "platform/http/message.h"
#include "platform/http/sse.h"
#include "platform/runtime/runtime.h"
#include "web/hub.h"

namespace hostdesk::web {

// The receivers of one open stream.
struct EventStream {
  platform::Broadcast<PanelEvent>::Receiver events;
  StopReceiver stop;
  Tally::Ticket open;  // counts the stream on its panel until it is dropped
};

// 401 without a session, 503 while the panel is off, else the stream.
platform::http::Response events(const platform::http::Request& req);

// The next event of a stream, or none when it ends (channel closed, stop
// given). Messages sent before the stop still go out, one per step, before
// the stream ends. Run on a strand (its two waits race each other).
platform::Task<std::optional<platform::http::SseEvent>> event_stream_next(EventStream& stream);

}  // namespace hostdesk::web
