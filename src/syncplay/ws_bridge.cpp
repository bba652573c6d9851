#include "syncplay/ws_bridge.h"

namespace hostdesk::syncplay::mux {

platform::ws::Limits bridge_limits() {
  platform::ws::Limits l;
  l.max_message = kMaxTextMessage;
  return l;
}

boost::asio::awaitable<void> ws_bridge(platform::ws::Socket socket, ConnectionEntry,
                                       platform::http::ConnMeta) {
  co_await socket.close(1011);
}

}  // namespace hostdesk::syncplay::mux
