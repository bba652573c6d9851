#pragma once
// Serving one HTTP/2 connection (prior knowledge: the client opened with the
// preface) with a Router. Every stream becomes a Request carrying the
// connection's ConnMeta and runs through the router in a task of its own;
// its Response goes back as HEADERS and DATA within the client's flow
// control. Connection upgrades and takeovers exist only in HTTP/1.1: a
// response that asks for one is answered 505 kUpgradeNeedsHttp1 (message.h) instead.
//
// Server::serve_connection hands connections here when ServerOptions::http2
// is on and the first bytes are the preface; nothing else needs to call it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/http/stream.h"

namespace hostdesk::platform::http {

struct H2Hooks {
  // True once the server is stopping (streamed bodies end early then).
  std::function<bool()> stopping;
  // Receives the connection's graceful stop (GOAWAY; open streams finish),
  // to be called on the connection's executor.
  std::function<void(std::function<void()>)> on_graceful;
  // A connection with no handler running and nothing sent for this long
  // gets GOAWAY, and is closed when it stays so for as long again.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
};

// Runs on the stream's executor (a strand) until the connection ends and
// every stream task has finished. The preface must still be unread on
// `stream` (or put back with unread()).
asio::awaitable<void> serve_h2(StreamPtr stream, ConnMeta meta, const Router& router, H2Hooks hooks);

}  // namespace hostdesk::platform::http
