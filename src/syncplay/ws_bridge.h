#pragma once
// Syncplay carried over a WebSocket: each Text message is one protocol line,
// each Binary message one voice packet. The bridge gives the Syncplay server
// an in-memory byte stream as an ordinary connection and moves data between
// it and the WebSocket.

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.h"
#include "platform/ws/socket.h"
#include "syncplay/session.h"

namespace hostdesk::syncplay::mux {

// Bytes held per direction between the WebSocket and the session.
inline constexpr std::size_t kBridgePipeBytes = 16384;
// Largest Text message from a client (it may carry several lines).
inline constexpr std::size_t kMaxTextMessage = 256 * 1024;
// Largest Binary message: the largest voice packet.
inline constexpr std::size_t kMaxVoicePacket = 1200;
inline constexpr std::size_t kMinVoicePacket = 56;

// The WebSocket limits of the route.
platform::ws::Limits bridge_limits();

// Runs one bridged connection to its end.
boost::asio::awaitable<void> ws_bridge(platform::ws::Socket socket, ConnectionEntry entry,
                                       platform::http::ConnMeta meta);

}  // namespace hostdesk::syncplay::mux
