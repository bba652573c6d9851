// "Set": room, file, readiness, features, playlist, playlist index.
// The operator request ("controllerAuth") is in room_operators.cpp.

#include "syncplay/room/room_server.h"
#include "syncplay/server/codec.h"

namespace hostdesk::syncplay {

namespace {

// Applies the members of a client's "Set" to the client or its room and passes the result on.
// handle_set hands each key to its handler, and a value of the wrong shape is ignored, cleared or
// treated as empty instead of closing the connection. Playlist changes ask may_control, which is
// open to all in an unmanaged room, while setting someone else's readiness asks is_operator, which
// is not. A refused playlist change is answered with the room's own state.
constexpr std::size_t kMaxPlaylistEntries = 250;
constexpr std::size_t kMaxPlaylistChars = 10000;

}  // namespace

bool fits_stored_json(const json& value) {
  // A line holds at most 64 KiB, but written out again a value can grow
  // (1e9 comes back as 1000000000.0), so the written form is what counts.
  return value.dump().size() <= kMaxStoredJsonBytes;
}

void RoomServer::handle_set(ConnId id, const json& value, double now) {
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    // Checked before each key because the handlers use find_client's result without a null check.
    if (!clients_.contains(id)) return;
    if (key == "controllerAuth") {
      controller_auth(id, member);
    } else if (key == "features") {
      set_features(id, member);
    } else if (key == "file") {
      set_file(id, member);
    } else if (key == "playlistChange") {
      set_playlist(id, member);
    } else if (key == "playlistIndex") {
      set_playlist_index(id, member);
    } else if (key == "ready") {
      set_ready(id, member);
    } else if (key == "room") {
      // A bad or blank room name skips only this key, and the rest of the "Set" is still applied.
      if (!member.is_object()) continue;
      auto name = member.find("name");
      if (name == member.end() || !name->is_string()) continue;
      const std::string_view trimmed = trim_unicode(name->get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      join_room(id, trimmed, /*announce=*/false, now);
    }
  }
}

void RoomServer::set_file(ConnId id, const json& value) {
  Client& client = *find_client(id);
  // A copy, so the name can be cut to 250 characters before the size is checked and the file is
  // stored.
  json file = value;
  if (file.is_object()) {
    if (auto name = file.find("name"); name != file.end() && name->is_string()) {
      *name = truncate_chars(name->get_ref<const std::string&>(), kMaxFilenameChars);
    }
  }
  // One too large to pass on is a file of the wrong shape: cleared.
  if (file.is_object() && !file.empty() && fits_stored_json(file)) {
    client.file = file;
    send_lines(audience(id), file_event(id, &file, std::nullopt));
  } else {
    // Null, an empty object or an oversized file ends here, and no line goes to the others.
    client.file.reset();
  }
}

void RoomServer::set_ready(ConnId id, const json& value) {
  // Readiness has three states: a missing or non-boolean "isReady" leaves it unset, which goes out
  // as null.
  std::optional<bool> is_ready;
  bool manual = false;
  std::optional<std::string> target;
  if (value.is_object()) {
    if (auto it = value.find("isReady"); it != value.end() && it->is_boolean()) is_ready = it->get<bool>();
    if (auto it = value.find("manuallyInitiated"); it != value.end() && it->is_boolean())
      manual = it->get<bool>();
    if (auto it = value.find("username"); it != value.end() && it->is_string())
      target = it->get<std::string>();
  }
  Client& sender = *find_client(id);
  if (!target || *target == sender.username) {
    // Stored first, since ready_line is given only the id and the manual flag and has to find the
    // state itself.
    sender.is_ready = is_ready;
    send_lines(room_members(id), json{{"Set", {{"ready", ready_line(id, manual)}}}});
    return;
  }
  // In an unmanaged room nobody is an operator, so a request about another user is dropped there.
  if (!is_operator(id)) return;
  const std::vector<ConnId> members = room_members(id);
  // Only the sender's own room is searched, so a user of that name elsewhere is not touched. Names
  // are unique, so the first match is enough.
  Client* match = nullptr;
  for (const ConnId m : members) {
    Client* c = find_client(m);
    if (c != nullptr && c->username == *target) {
      match = c;
      break;
    }
  }
  if (match == nullptr) return;
  match->is_ready = is_ready;
  const json line = {{"Set",
                      {{"ready",
                        {{"isReady", is_ready ? json(*is_ready) : json(nullptr)},
                         {"manuallyInitiated", manual},
                         {"setBy", sender.username},
                         {"username", match->username}}}}}};
  send_lines(members, line);
  const json chat = {{"Chat",
                      {{"message", "I have set " + match->username +
                                       (is_ready.value_or(false) ? " as ready." : " as not ready.")},
                       {"username", sender.username}}}};
  // Clients that do not announce "setOthersReadiness" also get the change as a chat message. An
  // unset state reads "as not ready" there, though the ready line carries null.
  std::vector<ConnId> chat_to;
  for (const ConnId m : members) {
    const Client* c = find_client(m);
    if (c == nullptr) continue;
    const json features = c->features.value();
    const auto it = features.find("setOthersReadiness");  // end() unless an object
    // Only a JSON true counts; 1 or "true" compares unequal.
    const bool sets_others = it != features.end() && *it == true;
    if (!sets_others) chat_to.push_back(m);
  }
  send_lines(chat_to, chat);
}

void RoomServer::set_features(ConnId id, const json& value) {
  // A refused value leaves the features stored earlier as they are.
  if (!value.is_object() || !fits_stored_json(value)) return;
  Client& client = *find_client(id);
  json features = value;
  // The client's own "corvanith" entry is dropped and, with a session, replaced by the protocol
  // held in that session, so others do not see a number the client made up here.
  features.erase("corvanith");
  if (client.session) features["corvanith"] = json{{"protocol", client.session->protocol}};
  client.features = features;
}

void RoomServer::set_playlist(ConnId id, const json& value) {
  // A missing or wrongly shaped "files" leaves this empty, which passes the checks below and so
  // empties the playlist.
  std::vector<json> files;
  if (value.is_object()) {
    if (auto it = value.find("files"); it != value.end() && it->is_array())
      files = it->get<std::vector<json>>();
  }
  bool valid = files.size() <= kMaxPlaylistEntries;
  std::size_t chars = 0;
  for (const json& f : files) {
    if (!valid) break;
    if (!f.is_string()) {
      valid = false;
      break;
    }
    // The total is tested after each entry, so counting stops early: entries of 6000 and 5000
    // characters reach 11000 at the second and fail.
    chars += count_chars(f.get_ref<const std::string&>());
    valid = chars <= kMaxPlaylistChars;
  }
  // (These limits keep a playlist under kMaxStoredJsonBytes as written out:
  // 10000 characters of six-byte escapes and 250 quotes and commas.)
  const Client& client = *find_client(id);
  Room* room = find_room(client.room);
  if (valid && may_control(id)) {
    if (room != nullptr) {
      room->playlist = files;
      room->set_by = client.username;
    }
    send_lines(room_members(id),
               json{{"Set", {{"playlistChange", {{"files", files}, {"user", client.username}}}}}});
    return;
  }
  if (room == nullptr) return;
  // A refused or invalid change is answered to the sender alone with the room's playlist and
  // index, so it can return to them. "user" carries the room name here, as no person made this
  // change.
  client.send_set(json{{"playlistChange", {{"files", room->playlist}, {"user", client.room}}}});
  client.send_set(json{{"playlistIndex", {{"index", room->playlist_index}, {"user", client.room}}}});
}

void RoomServer::set_playlist_index(ConnId id, const json& value) {
  // Any JSON value is taken as the index and stored as it came; a missing one becomes null.
  json index = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("index"); it != value.end()) index = *it;
  }
  const Client& client = *find_client(id);
  Room* room = find_room(client.room);
  if (may_control(id)) {
    if (room != nullptr) {
      room->playlist_index = index;
      room->set_by = client.username;
    }
    send_lines(room_members(id),
               json{{"Set", {{"playlistIndex", {{"index", index}, {"user", client.username}}}}}});
    return;
  }
  if (room == nullptr) return;
  client.send_set(json{{"playlistIndex", {{"index", room->playlist_index}, {"user", client.room}}}});
}

// An unknown client or room counts as allowed, the opposite of is_operator. The two agree only for
// a controlled room, where the operators list decides.
bool RoomServer::may_control(ConnId id) const {
  const Client* client = find_client(id);
  if (client == nullptr) return true;
  const Room* room = find_room(client->room);
  if (room == nullptr || !room->controlled) return true;
  return std::find(room->operators.begin(), room->operators.end(), id) != room->operators.end();
}

bool RoomServer::is_operator(ConnId id) const {
  const Client* client = find_client(id);
  if (client == nullptr) return false;
  const Room* room = find_room(client->room);
  if (room == nullptr || !room->controlled) return false;
  return std::find(room->operators.begin(), room->operators.end(), id) != room->operators.end();
}

// The id must belong to a client, which is why remove_client calls this before erasing. "event"
// and "file" are left out when not given, so a leaving user shows just the room and "left".
json RoomServer::file_event(ConnId id, const json* file, std::optional<json> event) const {
  const Client& client = *find_client(id);
  json user = {{"room", {{"name", client.room}}}};
  if (event) user["event"] = std::move(*event);
  if (file != nullptr) user["file"] = *file;
  json users = json::object();
  users[client.username] = std::move(user);
  return json{{"Set", {{"user", std::move(users)}}}};
}

void RoomServer::leave_room(ConnId id) {
  Client* client = find_client(id);
  if (client == nullptr) return;
  // Cleared first, because the room may be erased below and the pointer would dangle. client->room
  // keeps its name, which remove_client still reads afterwards.
  client->joined = nullptr;
  auto it = rooms_.find(client->room);
  if (it == rooms_.end()) return;
  std::erase(it->second.members, id);
  std::erase(it->second.operators, id);
  if (it->second.members.empty()) {
    // The index key is a view of the map's key, so it has to go before the room. The playlist goes
    // with the last member.
    room_index_.erase(it->first);
    rooms_.erase(it);
  }
}

json features_for_recipient(bool recipient_has_session, const json& features) {
  json copy = features;
  // Clients without a session are not shown the extension entry; the stored features stay whole
  // because this is a copy.
  if (!recipient_has_session && copy.is_object()) copy.erase("corvanith");
  return copy;
}

}  // namespace hostdesk::syncplay
