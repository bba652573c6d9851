#pragma once
// Server-sent events: framing and an answer that streams them with a
// keep-alive comment.
//
//   co_return sse::respond([state]() -> asio::awaitable<std::optional<SseEvent>> {
//     ... wait for the next message; std::nullopt ends the stream ...
//   });
//
// `next` is awaited in a task of its own on the connection's executor and is
// never cancelled; one event is fetched ahead of the writer. When the stream
// ends (client gone, server stop) while `next` is waiting, that wait is left
// to finish by itself and its event is dropped, so a source should end when
// its owner stops (a closed channel, a stop signal).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/http/message.h"

namespace hostdesk::platform::http {

struct SseEvent {
  std::string event;                // "" = no event line
  std::optional<std::string> data;  // nullopt = no data line; "" = a bare "data:" line
};

inline constexpr std::chrono::milliseconds kSseKeepAlive{15'000};

// One event as it goes on the wire: "event: NAME\n", the data split at every
// CR or LF into "data: PIECE\n" lines, then an empty line.
std::string format_sse(const SseEvent& e);
// The keep-alive comment.
inline constexpr std::string_view kSseKeepAliveComment = ":\n\n";

using SseNext = std::function<asio::awaitable<std::optional<SseEvent>>()>;

// 200 with "Content-Type: text/event-stream" and "Cache-Control: no-cache",
// the events of `next` until it returns nullopt or the server stops, and a
// keep-alive comment whenever `keep_alive` passes on `clock` without a write
// (a stepped test clock is noticed within half a second).
Response sse_response(SseNext next, std::chrono::milliseconds keep_alive = kSseKeepAlive,
                      const Clock& clock = system_clock());

}  // namespace hostdesk::platform::http
