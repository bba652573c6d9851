#pragma once
// Server-sent events: framing and an answer that streams them with a
// keep-alive comment.
//
//   co_return sse::respond([state]() -> asio::awaitable<std::optional<SseEvent>> {
//     ... wait for the next message; std::nullopt ends the stream ...
//   });
//
// `next` is raced against the keep-alive timer and cancelled when the timer
// wins, so it must be safe to cancel (a channel receive, a timer wait) and
// lose nothing when cancelled.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// keep-alive comment whenever `keep_alive` passes without a write.
Response sse_response(SseNext next, std::chrono::milliseconds keep_alive = kSseKeepAlive);

}  // namespace hostdesk::platform::http
