// GET /corvanith/ws: Syncplay over a WebSocket, bridged to the server.

#include "platform/ws/socket.h"
#include "syncplay/mux/mux.h"
#include "syncplay/mux/ws_bridge.h"

namespace hostdesk::syncplay::mux {

boost::asio::awaitable<http::Response> syncplay_socket(const MuxState& state, http::Request& req) {
  if (auto refusal = platform::ws::check_upgrade(req)) co_return std::move(*refusal);
  // The slot is empty until fill_slot has run; clients get 503 till then.
  auto entry = state.syncplay_slot ? state.syncplay_slot->get() : std::nullopt;
  if (!entry) co_return text_response(503, kServerStarting);
  // Copied because the callback runs the bridge after this handler has returned, when the request
  // may be gone; the entry is moved in likewise.
  const auto meta = req.meta;
  co_return platform::ws::upgrade(
      req, bridge_limits(),
      [entry = std::move(*entry), meta](platform::ws::Socket s) -> boost::asio::awaitable<void> {
        co_await ws_bridge(std::move(s), entry, meta);
      });
}

}  // namespace hostdesk::syncplay::mux
