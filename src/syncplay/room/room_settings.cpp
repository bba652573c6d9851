// Per-room preferences ("roomSettings"), kept by room name.

#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {

namespace {
// Past this many entries, a new room's entry first prunes the entries of
// rooms that no longer exist.
constexpr std::size_t kRoomSettingsPruneAt = 500;
}  // namespace

json RoomServer::room_settings_json(std::string_view room) const {
  auto it = room_settings_.find(room);
  return it == room_settings_.end() ? RoomSettings{}.to_json() : it->second.to_json();
}

void RoomServer::handle_room_settings(ConnId id, const json& value) {
  const Client* client = find_client(id);
  if (client == nullptr) return;
  const std::string room = client->room;
  if (!may_control(id)) {
    send_ext(id, "roomSettings", room_settings_json(room));
    return;
  }
  if (room_settings_.size() >= kRoomSettingsPruneAt && !room_settings_.contains(room)) {
    std::erase_if(room_settings_, [this](const auto& entry) { return !rooms_.contains(entry.first); });
  }
  RoomSettings& settings = room_settings_[room];
  if (value.is_object()) {
    if (auto it = value.find("autoSkip"); it != value.end() && it->is_boolean())
      settings.auto_skip = it->get<bool>();
  }
  settings.set_by = client->username;
  send_ext_to_room(room, "roomSettings", settings.to_json());
}

}  // namespace hostdesk::syncplay
