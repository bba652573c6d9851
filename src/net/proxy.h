#pragma once
// The reverse proxy in front of the local media servers.
//
// forward() sends a request to 127.0.0.1 on the upstream's current port,
// streaming the body both ways, with the forwarding headers describing the
// real client; an upgrade (WebSocket) becomes a tunnel of raw bytes once the
// upstream answers 101. The route calling it must read its body as a stream
// (BodyMode::stream).
//
// Requests go over kept-alive connections from the event loop's pool
// (net/proxy_pool.h). A kept connection that turns out closed before any
// answer byte arrives is retried once on a new connection, but only for a
// request without a body and with a method that may be repeated (GET, HEAD,
// OPTIONS, TRACE, PUT, DELETE); any other request then gets the 502.
// Upgrades always get a connection of their own, which is never kept.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/message.h"

namespace hostdesk::net::proxy {

// A local service the proxy forwards to: its display name ("Jellyfin",
// "Plex") and its port while it is exposed, read again on every request.
struct Upstream {
  std::string name;
  std::function<std::optional<std::uint16_t>()> port;
};

// Bytes held per direction while streaming a body or a tunnel.
inline constexpr std::size_t kProxyBuffer = 64 * 1024;

// Forwards `req` (as received) to `upstream`. 404 "Not found" without a
// port, 502 "{name} is not reachable" when the upstream does not answer.
// Refused first, and the connection closed: a request with two Host lines
// (400) and one with a transfer coding other than a single "chunked" (501).
// A request without Host is forwarded (without "x-forwarded-host").
boost::asio::awaitable<platform::http::Response> forward(const Upstream& upstream,
                                                         platform::http::Request& req,
                                                         boost::asio::ip::address client, bool tls);

// Drops what the client sent of "x-forwarded-for", "x-forwarded-proto",
// "x-forwarded-host", "x-real-ip" and "forwarded", then sets the first three
// for the real client (the host only when the request had one).
void set_forwarding_headers(platform::http::Headers& headers, const boost::asio::ip::address& client,
                            bool tls, std::optional<std::string_view> host);

}  // namespace hostdesk::net::proxy
