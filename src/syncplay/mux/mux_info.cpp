// GET /corvanith/info: what kind of server answers on this port.

#include <nlohmann/json.hpp>

#include "syncplay/mux/mux.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay::mux {

boost::asio::awaitable<http::Response> server_info(const MuxState& state) {
  auto rs = state.room_server.lock();
  // The state holds the room server weakly; once it is gone the answer is 404.
  if (!rs) co_return text_response(404, kNotFound);
  nlohmann::json answer = nlohmann::json::object();
  {
    auto lock = rs->lock();
    nlohmann::json tls = nullptr;
    // Every 200 answer has the "tls" key: an object with the LAN name, or null without a LAN part
    // or in vanilla mode.
    if (rs->lan() && !rs->config().vanilla_mode) tls = {{"name", rs->lan()->name}};
    nlohmann::json caps = rs->capabilities_json();
    caps.erase("voice");
    answer["capabilities"] = std::move(caps);
    answer["protocol"] = 1;
    answer["server"] = kProduct;
    answer["tls"] = std::move(tls);
    answer["version"] = kVersion;
  }
  co_return http::json(200, answer.dump());
}

}  // namespace hostdesk::syncplay::mux
