// Who hears what (room members, audience), the "List" reply and "Chat".

#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {

// The list includes the client itself and is a copy, so a caller may remove entries, as join_room
// does. An unknown client or room gives an empty list.
std::vector<ConnId> RoomServer::room_members(ConnId id) const {
  const Client* client = find_client(id);
  if (client == nullptr) return {};
  const Room* room = find_room(client->room);
  return room == nullptr ? std::vector<ConnId>{} : room->members;
}

// With isolation off this is each logged-in client of the server, whatever its room. The client
// itself is included, so a caller that wants only the others must skip it.
std::vector<ConnId> RoomServer::audience(ConnId id) const {
  if (config_.isolate_rooms) return room_members(id);
  std::vector<ConnId> ids;
  ids.reserve(clients_.size());
  for (const auto& [cid, client] : clients_) ids.push_back(cid);
  return ids;
}

void RoomServer::handle_list(ConnId id) const {
  const Client* requester = find_client(id);
  if (requester == nullptr) return;
  const bool with_ext = requester->session.has_value();
  json list = json::object();
  auto add = [&](ConnId cid, const Client& c) {
    // Keyed by room, then user name. handle_hello keeps user names unique across the server, so no
    // entry overwrites another.
    list[c.room][c.username] = {
        {"controller", is_operator(cid)},
        {"features", features_for_recipient(with_ext, c.features.value())},
        {"file", c.file ? c.file->value() : json::object()},
        {"isReady", c.is_ready ? json(*c.is_ready) : json(nullptr)},
    };
  };
  if (config_.isolate_rooms) {
    for (const ConnId cid : room_members(id)) {
      if (const Client* c = find_client(cid)) add(cid, *c);
    }
  } else {
    for (const auto& [cid, c] : clients_) add(cid, c);
  }
  requester->send_json(json{{"List", std::move(list)}});
}

void RoomServer::handle_chat(ConnId id, const json& value) const {
  if (config_.disable_chat || !value.is_string()) return;
  const Client* client = find_client(id);
  if (client == nullptr) return;
  // Chat stays within the sender's room even when isolation is off, and the sender gets its own
  // line back. A message that is too long is cut, not refused.
  send_lines(room_members(id), json{{"Chat",
                                     {{"message", truncate_chars(value.get_ref<const std::string&>(),
                                                                 config_.max_chat_message_length)},
                                      {"username", client->username}}}});
}

}  // namespace hostdesk::syncplay
