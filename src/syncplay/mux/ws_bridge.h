#pragma once
// Syncplay carried over a WebSocket: each Text message is one protocol line,
// each Binary message one voice packet. The bridge gives the Syncplay server
// an in-memory byte stream as an ordinary connection and moves data between
// it and the WebSocket.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "platform/clock.h"
#include "platform/http/message.h"
#include "platform/ws/socket.h"
#include "syncplay/server/outbound.h"
#include "syncplay/server/session.h"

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

// One WebSocket send (written and flushed) may take this long.
inline constexpr std::chrono::seconds kWsSendLimit{15};

// Runs one bridged connection to its end. Voice frames are stamped on
// `clock` as they leave the session.
boost::asio::awaitable<void> ws_bridge(platform::ws::Socket socket, ConnectionEntry entry,
                                       platform::http::ConnMeta meta,
                                       const platform::Clock& clock = platform::system_clock());

// The only task that sends to the WebSocket client: it takes lines, voice
// frames and the close from `rx`. Every line goes out, in order, before any
// voice frame waiting with it; voice frames keep the connection's rules
// (at most kMaxPendingVoiceFrames waiting, none older than
// kMaxVoiceFrameAge on `clock` when its turn comes). Text is bounded by the
// queue itself: past kMaxUnsentTextBytes it hands over a close instead.
// Ends after a close, when every sender has gone, or when a send fails or
// takes longer than kWsSendLimit; then it closes the WebSocket.
boost::asio::awaitable<void> ws_client_writer(platform::ws::Socket socket, OutboundReceiver rx,
                                              const platform::Clock& clock);

}  // namespace hostdesk::syncplay::mux
