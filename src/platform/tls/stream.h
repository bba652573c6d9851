#pragma once
// TLS streams over TCP, as ByteStreams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/stream.h"
#include "platform/tls/context.h"

namespace hostdesk::platform::tls {

struct HandshakeFailure {
  bool timed_out = false;
  std::string error;
};
using HandshakeResult = std::expected<http::StreamPtr, HandshakeFailure>;

inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{15'000};

// Server handshake on an accepted socket. `prefix` holds bytes already read
// off the socket (a sniffed start of the ClientHello). The stream reports
// is_tls() and the chosen ALPN protocol.
boost::asio::awaitable<HandshakeResult> accept(boost::asio::ip::tcp::socket socket,
                                               std::shared_ptr<ServerContext> context,
                                               std::string_view prefix = {},
                                               std::chrono::milliseconds timeout = kDefaultHandshakeTimeout);

// Client handshake to `host` (SNI and certificate check against it).
boost::asio::awaitable<HandshakeResult> connect(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<ClientContext> context, std::string host,
                                                std::chrono::milliseconds timeout = kDefaultHandshakeTimeout);

}  // namespace hostdesk::platform::tls
