// Validation of WebSocket upgrade requests (no Beast here).

#include "platform/ws/socket.h"

namespace hostdesk::platform::ws {

std::optional<http::Response> check_upgrade(const http::Request& req) {
  if (req.method != "GET") return http::text(405, std::string(kNotGet));
  // HTTP/2 forbids the Connection and Upgrade fields: say so plainly.
  if (req.version >= 20) return http::text(505, std::string(http::kUpgradeNeedsHttp1));
  if (!req.headers.has_token("Connection", "upgrade"))
    return http::text(400, std::string(kNoConnectionUpgrade));
  if (!req.headers.has_token("Upgrade", "websocket"))
    return http::text(400, std::string(kNoUpgradeWebsocket));
  auto version = req.headers.get("Sec-WebSocket-Version");
  if (!version || *version != "13") return http::text(400, std::string(kBadVersion));
  auto key = req.headers.get("Sec-WebSocket-Key");
  if (!key || key->empty()) return http::text(400, std::string(kNoKey));
  return std::nullopt;
}

}  // namespace hostdesk::platform::ws
