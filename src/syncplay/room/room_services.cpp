// What the server tells extension clients about the services it shares.

#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {

// Turns the settings and the installed service descriptors into the JSON that extension clients
// read. Nothing is cached: each call looks at the current state, and vanilla mode hides the
// services whatever is installed. broadcast_services joins the parts into one line for the clients
// with a session, and apply_settings compares two capability results to decide whether that line
// is needed.
json RoomServer::capabilities_json() const {
  const bool on = !config_.vanilla_mode;
  const bool voice = on && voice_on_ && voice_relay_ && voice_relay_up();
  return json{
      {"fileRelay", on && config_.file_relay},
      {"https", on && lan_.has_value()},
      {"jellyfin", on && jellyfin_.has_value()},
      {"mal", on},
      {"plex", on && plex_.has_value()},
      {"roomSettings", on},
      {"voice", voice},
      {"websocket", on},
  };
}

json RoomServer::jellyfin_descriptor_json() const {
  if (!jellyfin_ || config_.vanilla_mode) return json{{"available", false}};
  return json{{"addresses", jellyfin_->addresses},
              {"available", true},
              {"proxy", jellyfin_->proxy},
              {"serverId", jellyfin_->server_id},
              {"serverName", jellyfin_->server_name}};
}

json RoomServer::plex_descriptor_json() const {
  if (!plex_ || config_.vanilla_mode) return json{{"available", false}};
  return json{{"addresses", plex_->addresses},
              {"available", true},
              {"machine", plex_->machine},
              {"proxy", plex_->proxy},
              {"serverName", plex_->server_name}};
}

// No LAN information is plain null here, not an object with "available" false as for the media
// servers. "lanName" is left out when unknown.
json RoomServer::lan_descriptor_json() const {
  if (!lan_ || config_.vanilla_mode) return nullptr;
  json out = {{"lan", lan_->lan}, {"name", lan_->name}};
  if (lan_->lan_name) out["lanName"] = *lan_->lan_name;
  return out;
}

void RoomServer::broadcast_services() {
  const json line = {{"Corvanith",
                      {{"capabilities", capabilities_json()},
                       {"jellyfin", jellyfin_descriptor_json()},
                       {"lan", lan_descriptor_json()},
                       {"plex", plex_descriptor_json()},
                       {"voice", voice_descriptor_json()}}}};
  // Clients without a session are left out, as they do not take part in the extension.
  std::vector<ConnId> ids;
  for (const auto& [id, client] : clients_) {
    if (client.session) ids.push_back(id);
  }
  send_lines(ids, line);
}

}  // namespace hostdesk::syncplay
