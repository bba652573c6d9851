#include "web/events.h"

#include <boost/system/system_error.hpp>

#include "platform/runtime/awaitable_operators.h"
#include "web/auth.h"

namespace hostdesk::web {

namespace http = platform::http;
using platform::BroadcastError;

namespace {

// The event of a receive; none for the end of the run and a closed channel.
std::optional<http::SseEvent> frame(std::expected<PanelEvent, BroadcastError> got) {
  if (got && got->kind == kEndOfRun) return std::nullopt;
  if (got) return http::SseEvent{std::string(got->kind), std::move(got->data)};
  if (got.error().kind == BroadcastError::Kind::lagged) return http::SseEvent{"resync", std::string()};
  return std::nullopt;
}

}  // namespace

platform::Task<std::optional<http::SseEvent>> event_stream_next(EventStream& stream) {
  using namespace hostdesk::platform::awaitable_operators;
  auto ready = stream.events.try_recv();
  if (ready || ready.error().kind != BroadcastError::Kind::empty) co_return frame(std::move(ready));
  // When the stop wins the race, the receive is cancelled, but it may have
  // taken a message already (woken by the send, finishing after the stop):
  // it keeps that message here instead of losing it with the race.
  std::optional<std::expected<PanelEvent, BroadcastError>> taken;
  auto receive = [&]() -> platform::Task<void> {
    try {
      taken.emplace(co_await stream.events.recv());
    } catch (const boost::system::system_error&) {
      // cancelled before a message reached it
    }
  };
  auto stopped = [&]() -> platform::Task<void> { co_await wait_stop(stream.stop); };
  co_await (receive() || stopped());
  if (taken) co_return frame(std::move(*taken));
  // Stopped: a message sent just before the stop still goes out; once none
  // is left, or at the end-of-run marker, the stream ends.
  auto last = stream.events.try_recv();
  if (last || last.error().kind == BroadcastError::Kind::lagged) co_return frame(std::move(last));
  co_return std::nullopt;
}

http::Response events(const http::Request& req) {
  if (!has_session(req.headers)) return http::bare(401);
  auto& h = hub();
  std::optional<StopReceiver> stop;
  std::optional<platform::Broadcast<PanelEvent>::Receiver> events;
  Tally::Ticket open;
  {
    std::lock_guard lock(h.stop_mutex);
    if (!h.stop) return http::bare(503);
    stop.emplace(h.stop->subscribe());
    open = h.streams.take();
    // Inside the lock: a stream of this run is sure to see its end marker.
    events.emplace(h.events.subscribe());
  }
  auto stream =
      std::make_shared<EventStream>(EventStream{std::move(*events), std::move(*stop), std::move(open)});
  return http::sse_response([stream]() { return event_stream_next(*stream); }, http::kSseKeepAlive,
                            *h.clock.load());
}

}  // namespace hostdesk::web
