// "controllerAuth": proving a managed room's password to become its operator,
// or asking for the managed-room name of a base name and password.
//
// Both answers are a password oracle, so attempts are limited: a connection
// may fail 5 times in all, and one source address may make 20 attempts (or
// name requests) per minute, counted across reconnections. A limited attempt
// is answered exactly like a wrong password (the table of sources is in
// room_operator_attempts.h).

#include <algorithm>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "syncplay/managed/managed.h"
#include "syncplay/room/room_server.h"

namespace hostdesk::syncplay {

namespace {
constexpr std::string_view kLog = "syncplay::room";
}  // namespace

bool RoomServer::operator_attempt_allowed(Client& client) {
  if (client.operator_failures >= kMaxOperatorFailuresPerConnection) return false;
  return operator_attempts_.allowed(client.peer_address, clock_.now_mono());
}

void RoomServer::note_operator_guess(Client& client, bool failed) {
  if (failed && client.operator_failures < kMaxOperatorFailuresPerConnection) ++client.operator_failures;
  operator_attempts_.note(client.peer_address, clock_.now_mono());
}

void RoomServer::controller_auth(ConnId id, const json& value) {
  Client& client = *find_client(id);
  std::optional<std::string> requested;
  std::string password;
  if (value.is_object()) {
    if (auto it = value.find("room");
        it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      requested = it->get<std::string>();
    }
    if (auto it = value.find("password"); it != value.end() && it->is_string())
      password = it->get<std::string>();
  }
  auto result = [&](bool success) {
    return json{
        {"Set",
         {{"controllerAuth", {{"room", client.room}, {"success", success}, {"user", client.username}}}}}};
  };

  if (!config_.managed_rooms) {
    client.send_json(result(false));
    return;
  }
  if (!is_operator_password_form(password)) {
    send_lines(room_members(id), result(false));
    return;
  }
  const std::string name = requested.value_or(client.room);
  if (!parse_controlled_room(name)) {
    if (!operator_attempt_allowed(client)) {
      client.send_json(result(false));
      return;
    }
    note_operator_guess(client, /*failed=*/false);
    client.send_set(json{
        {"newControlledRoom",
         {{"password", password}, {"roomName", controlled_room_name(name, password, config_.room_salt)}}}});
    return;
  }
  if (name != client.room) {
    send_lines(audience(id), result(false));
    return;
  }
  if (!operator_attempt_allowed(client) || !check_room_password(name, password, config_.room_salt)) {
    note_operator_guess(client, /*failed=*/true);
    send_lines(audience(id), result(false));
    return;
  }
  if (Room* room = find_room(client.room);
      room != nullptr && room->controlled &&
      std::find(room->operators.begin(), room->operators.end(), id) == room->operators.end()) {
    room->operators.push_back(id);
    bump_summaries();
  }
  log::info(kLog, "Syncplay room operator identified",
            {{"user", log::peer_text(client.username)}, {"room", log::peer_text(client.room)}});
  send_lines(audience(id), result(true));
}

}  // namespace hostdesk::syncplay
