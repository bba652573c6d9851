// Moving a client into a room (at Hello and by a Set).

#include "syncplay/server/codec.h"
#include "syncplay/managed/managed.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {

namespace {

// What the status view shows of one room, to tell whether a join changed it.
struct RoomView {
  bool exists = false;
  std::vector<ConnId> members;
  std::vector<ConnId> operators;
  bool paused = false;
  bool controlled = false;
  // The order of the lists counts too: members [1, 2] and [2, 1] are different views.
  bool operator==(const RoomView&) const = default;
};

RoomView view_of(const std::map<std::string, Room, std::less<>>& rooms, std::string_view name) {
  auto it = rooms.find(name);
  // A missing room gives the default view with exists false, so creating or removing a room always
  // shows as a change.
  if (it == rooms.end()) return {};
  return RoomView{true, it->second.members, it->second.operators, it->second.paused, it->second.controlled};
}

}  // namespace

// The id must belong to a known client, as the lookup is not tested. isReady is null as long as
// the client has no ready state.
json RoomServer::ready_line(ConnId id, bool manually_initiated) const {
  const Client& c = *find_client(id);
  return json{{"isReady", c.is_ready ? json(*c.is_ready) : json(nullptr)},
              {"manuallyInitiated", manually_initiated},
              {"username", c.username}};
}

void RoomServer::join_room(ConnId id, std::string_view requested, bool announce, double now) {
  Client* client = find_client(id);
  if (client == nullptr) return;
  const std::string name = truncate_chars(requested, kMaxRoomNameChars);
  // A copy, because client->room is overwritten below while the old name is still needed for the
  // voice and summary steps.
  const std::string old_room = client->room;
  const RoomView old_before = view_of(rooms_, old_room);
  const RoomView new_before = view_of(rooms_, name);

  // With isolation on, audience() covers just the new room after the move, so the old room has to
  // be told separately. This must happen before leave_room, while room_members still finds the old
  // room.
  if (config_.isolate_rooms && !old_room.empty()) {
    std::vector<ConnId> others = room_members(id);
    std::erase(others, id);
    send_lines(others, file_event(id, nullptr, json{{"left", true}}));
  }
  leave_room(id);

  const bool controlled = config_.managed_rooms && parse_controlled_room(name).has_value();
  // A std::map does not move its elements, so the pointers kept in room_index_ and client->joined
  // hold until the room is erased.
  auto [it, created] = rooms_.try_emplace(name);
  Room& room = it->second;
  if (created) room_index_.emplace(it->first, &room);
  if (created) {
    room.last_update = now;
    room.controlled = controlled;
  }
  // Read before the client is added, or it would always be true. The first member keeps its own
  // position; a later one takes over the room's.
  const bool had_members = !room.members.empty();
  room.members.push_back(id);
  client->room = name;
  client->joined = &room;
  if (had_members) client->position = room_snapshot(name, now);

  if (announce) {
    // Two forms of the joined line (with and without the extension's
    // features entry), each encoded once for all its recipients.
    std::shared_ptr<const std::string> forms[2];
    for (const ConnId other : audience(id)) {
      if (other == id) continue;
      const Client* recipient = find_client(other);
      if (recipient == nullptr) continue;
      const bool ext = recipient->session.has_value();
      // Encoded on first need: 3 plain and 2 extension recipients cost two encodings, not five.
      auto& bytes = forms[ext ? 1 : 0];
      if (!bytes) {
        json event = {{"features", features_for_recipient(ext, client->features.value())},
                      {"joined", true},
                      {"version", client->version}};
        bytes = std::make_shared<const std::string>(encode_line(file_event(id, nullptr, std::move(event))));
      }
      recipient->sender.send_line(bytes);
    }
  } else {
    // Naming the room the client is already in does not end its voice.
    if (name != old_room && !old_room.empty()) leave_voice(id, "room", std::nullopt);
    send_lines(audience(id), file_event(id, nullptr, std::nullopt));
  }
  // Goes to the members of the room only, the joining client included, even when rooms are not
  // isolated.
  send_lines(find_room(name)->members, json{{"Set", {{"ready", ready_line(id, false)}}}});

  const Room& joined = *find_room(name);
  const json user = joined.set_by ? json(*joined.set_by) : json(nullptr);
  client->send_set(json{{"playlistChange", {{"files", joined.playlist}, {"user", user}}}});
  client->send_set(json{{"playlistIndex", {{"index", joined.playlist_index}, {"user", user}}}});
  if (client->session) {
    // At login the settings are part of the line handle_hello sends, so they go out separately
    // only on a later move.
    if (!announce) send_ext(id, "roomSettings", room_settings_json(name));
    effects_.push_back(RoomJoined{id, name});
  }

  if (view_of(rooms_, old_room) != old_before || view_of(rooms_, name) != new_before) bump_summaries();
}

}  // namespace hostdesk::syncplay
