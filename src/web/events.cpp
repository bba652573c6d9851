#include "web/events.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "web/auth.h"

namespace hostdesk::web {

namespace http = platform::http;
using platform::BroadcastError;

namespace {

std::optional<http::SseEvent> frame(std::expected<PanelEvent, BroadcastError> got) {
  if (got) return http::SseEvent{std::string(got->kind), std::move(got->data)};
  if (got.error().kind == BroadcastError::Kind::lagged) return http::SseEvent{"resync", std::string()};
  return std::nullopt;
}

}  // namespace

platform::Task<std::optional<http::SseEvent>> event_stream_next(EventStream& stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ready = stream.events.try_recv();
  if (ready || ready.error().kind != BroadcastError::Kind::empty) co_return frame(std::move(ready));
  auto stopped = [&]() -> platform::Task<void> { co_await wait_stop(stream.stop); };
  auto got = co_await (stream.events.recv() || stopped());
  if (got.index() == 1) {
    // A message sent just before the stop still goes out; the next step ends.
    auto last = stream.events.try_recv();
    if (last) co_return frame(std::move(last));
    co_return std::nullopt;
  }
  co_return frame(std::move(std::get<0>(got)));
}

http::Response events(const http::Request& req) {
  if (!has_session(req.headers)) return http::bare(401);
  auto& h = hub();
  std::optional<StopReceiver> stop;
  {
    std::lock_guard lock(h.stop_mutex);
    if (!h.stop) return http::bare(503);
    stop.emplace(h.stop->subscribe());
  }
  auto stream = std::make_shared<EventStream>(EventStream{h.events.subscribe(), std::move(*stop)});
  return http::sse_response([stream]() { return event_stream_next(*stream); });
}

}  // namespace hostdesk::web
