// RoomServer as a whole: settings, kicks, removal, effects and sending.

#include "syncplay/room/room_server.h"

#include <algorithm>

#include "config/settings.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "platform/json.h"
#include "syncplay/room/room_crypto.h"
#include "syncplay/server/codec.h"

namespace hostdesk::syncplay {

namespace {
// Applies settings to the running server, removes clients and puts lines on their outbound queues.
// A kick ends in remove_client, which tells the others, leaves the room and then erases the client
// from every lookup table, in that order. Work for the outside is queued in effects_ until
// take_effects hands it over. Lookups use index maps that hold pointers into clients_ and rooms_,
// so each erase must touch both. A line for several recipients is encoded once and its bytes are
// shared.
constexpr std::string_view kLog = "syncplay::room";
constexpr std::string_view kApprovedOnly =
    "This server only admits devices approved by the host. Connect with CorvanithView and request access.";
}  // namespace

// Null is kept as an empty text, which value() turns back into null. No other JSON value is
// written as an empty text, so the two cannot be confused.
PackedJson::PackedJson(const json& value) {
  if (!value.is_null()) text_ = platform::json::dump(value);
}

// Each call parses a new copy, so a change to the result must be assigned back to be kept.
json PackedJson::value() const { return text_.empty() ? json() : json::parse(text_); }

std::string_view access_mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::open:
      return "open";
    case AccessMode::password_only:
      return "passwordOnly";
    case AccessMode::password:
      return "password";
    case AccessMode::approved:
      return "approved";
  }
  return "open";
}

RoomConfig RoomConfig::placeholder() {
  RoomConfig c;
  // Until the real settings arrive, the same origins a fresh settings file holds.
  c.web_origins = config::default_web_origins();
  return c;
}

void Client::send_set(json payload) const { send_json(json{{"Set", std::move(payload)}}); }

json RoomSettings::to_json() const {
  // With nobody recorded, "setBy" is written as null, so the key is present either way.
  return json{{"autoSkip", auto_skip}, {"setBy", set_by ? json(*set_by) : json(nullptr)}};
}

std::string random_hex_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string bytes = strong_random_bytes(24);
  std::string out;
  out.reserve(48);
  for (const char b : bytes) {
    // Without the cast a byte of 0x80 or more could be negative and index outside kHex. 0xAF gives
    // 10 and then 15, written "af".
    const auto u = static_cast<unsigned char>(b);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0x0F]);
  }
  return out;
}

RoomServer::RoomServer(const platform::Clock& clock) : clock_(clock), config_(RoomConfig::placeholder()) {}

RoomServer::~RoomServer() = default;

// Lookups go through the hash indexes: every received line and every client
// of every tick needs one of each, and the ordered maps' walks miss the cache.
Client* RoomServer::find_client(ConnId id) {
  // The pointer stays good while other clients come and go, since map nodes do not move, but it
  // dies when this client is erased.
  auto it = client_index_.find(id);
  return it == client_index_.end() ? nullptr : it->second;
}
const Client* RoomServer::find_client(ConnId id) const {
  auto it = client_index_.find(id);
  return it == client_index_.end() ? nullptr : it->second;
}
Room* RoomServer::find_room(std::string_view name) {
  auto it = room_index_.find(name);
  return it == room_index_.end() ? nullptr : it->second;
}
const Room* RoomServer::find_room(std::string_view name) const {
  auto it = room_index_.find(name);
  return it == room_index_.end() ? nullptr : it->second;
}

// Everything that depends on the old settings is worked out first, then config_ is replaced, then
// clients are told, and kicks come last. Applying the same settings twice kicks nobody, because
// the flags below mark a change of mode and not the mode itself.
void RoomServer::apply_settings(RoomConfig config) {
  // Must run before `config` is moved from. No password means no digest at all.
  password_digest_ =
      config.password.empty() ? std::nullopt : std::optional<std::string>(md5_hex(config.password));
  const AccessMode old_access = config_.access;
  const bool to_password_only =
      config.access == AccessMode::password_only && old_access != AccessMode::password_only;
  const bool to_approved = config.access == AccessMode::approved && old_access != AccessMode::approved;
  const bool vanilla_on = config.vanilla_mode && !config_.vanilla_mode;
  // Taken while config_ still holds the old settings, to compare with the result after the switch.
  const json earlier = capabilities_json();

  // Without managed rooms a room loses its operators and its controlled flag, after which
  // may_control lets everyone in it change things.
  if (!config.managed_rooms) {
    bool changed = false;
    for (auto& [name, room] : rooms_) {
      changed = changed || room.controlled || !room.operators.empty();
      room.operators.clear();
      room.controlled = false;
    }
    if (changed) bump_summaries();
  }
  config_ = std::move(config);

  // Only the turn from off to on ends the sessions. Each client with one is sent the new
  // capabilities, all false by now, as its last extension line.
  if (vanilla_on) {
    close_voice("vanilla");
    const json caps = capabilities_json();
    for (auto& [id, client] : clients_) {
      if (!client.session) continue;
      client.send_json(json{{"Corvanith", {{"capabilities", caps}}}});
      client.session.reset();
      // features is a parsed copy, so it is stored again, and only if the key was there to erase.
      if (json features = client.features.value(); features.is_object() && features.erase("corvanith") != 0)
        client.features = features;
      // With the session already reset, a later remove_client finds none and does not queue a
      // second SessionEnded.
      effects_.push_back(SessionEnded{id});
    }
  } else if (capabilities_json() != earlier) {
    broadcast_services();
  }

  // Kicks remove from clients_, so collect the ids first.
  auto kick_where = [this](auto pred, std::string_view message) {
    std::vector<ConnId> ids;
    for (const auto& [id, client] : clients_) {
      if (pred(client)) ids.push_back(id);
    }
    for (const ConnId id : ids) kick(id, std::nullopt, message);
  };
  // Moving to approved drops clients that have no device, and moving to passwordOnly drops those
  // that have one. At most one of the two flags can be set.
  if (to_approved) kick_where([](const Client& c) { return !c.device.has_value(); }, kApprovedOnly);
  if (to_password_only) kick_where([](const Client& c) { return c.device.has_value(); }, "Password required");
}

// The status goes only to a client with a session, the error to any client. Both are queued before
// the close, and `client` must not be used after remove_client.
void RoomServer::kick(ConnId id, const std::optional<json>& status, std::string_view message) {
  const Client* client = find_client(id);
  if (client == nullptr) return;
  if (status && client->session) client->send_json(json{{"Corvanith", {{"status", *status}}}});
  client->send_json(json{{"Error", {{"message", message}}}});
  client->sender.send_close();
  remove_client(id);
}

void RoomServer::remove_client(ConnId id) {
  Client* client = find_client(id);
  if (client == nullptr) return;
  std::optional<std::string> voice_room;
  // Looked up while the client still exists, because leave_voice runs after the erase and is given
  // the room.
  if (voice_relay_) voice_room = voice_seat_room(id);

  // The recipients and the "left" event are made before anything is erased, as file_event uses the
  // client without a null check. The leaver is taken off its own list.
  std::vector<ConnId> recipients = audience(id);
  std::erase(recipients, id);
  send_lines(recipients, file_event(id, nullptr, json{{"left", true}}));
  leave_room(id);

  report_unknown_commands(*client);
  // Copies, because clients_.erase destroys the object they come from and the log needs them
  // afterwards.
  const std::string username = client->username;
  const std::string room = client->room;
  const bool had_session = client->session.has_value();
  by_name_.erase(username);
  // The index goes first, so it never holds a pointer to a destroyed client.
  client_index_.erase(id);
  clients_.erase(id);
  bump_summaries();
  if (had_session) effects_.push_back(SessionEnded{id});
  log::info(kLog, "Syncplay user left", {{"user", log::peer_text(username)}, {"room", log::peer_text(room)}});
  if (voice_room) leave_voice(id, "left", voice_room);
}

void RoomServer::set_lan_info(std::optional<LanInfo> lan) {
  if (lan == lan_) return;
  lan_ = std::move(lan);
  broadcast_services();
}

bool RoomServer::set_jellyfin(std::optional<JellyfinDescriptor> descriptor) {
  if (descriptor == jellyfin_) return false;
  jellyfin_ = std::move(descriptor);
  broadcast_services();
  return true;
}

bool RoomServer::set_plex(std::optional<PlexDescriptor> descriptor) {
  if (descriptor == plex_) return false;
  plex_ = std::move(descriptor);
  broadcast_services();
  return true;
}

// Goes past remove_client: no "left" events are sent and no SessionEnded is queued. The indexes
// are emptied before their maps because room_index_ keys are views of the keys in rooms_.
// room_settings_ is kept.
void RoomServer::close_all() {
  for (const auto& [id, client] : clients_) client.sender.send_close();
  client_index_.clear();
  clients_.clear();
  by_name_.clear();
  room_index_.clear();
  rooms_.clear();
  bump_summaries();
}

// Moves the list out and leaves an empty one, so each effect is handed over once.
std::vector<RoomEffect> RoomServer::take_effects() { return std::exchange(effects_, {}); }

void RoomServer::send_ext(ConnId id, std::string_view name, json payload) const {
  const Client* client = find_client(id);
  if (client == nullptr || !client->session) return;
  json line = json::object();
  line["Corvanith"][std::string(name)] = std::move(payload);
  client->send_json(line);
}

void RoomServer::send_ext_to_room(std::string_view room, std::string_view name, const json& payload) const {
  const Room* r = find_room(room);
  if (r == nullptr) return;
  json line = json::object();
  line["Corvanith"][std::string(name)] = payload;
  // Encoded once for every member with a session.
  auto bytes = std::make_shared<const std::string>(encode_line(line));
  for (const ConnId id : r->members) {
    const Client* client = find_client(id);
    if (client != nullptr && client->session) client->sender.send_line(bytes);
  }
}

void RoomServer::send_lines(const std::vector<ConnId>& ids, const json& value) const {
  // Encoded when the first listed id that is still a client turns up, so an empty or outdated list
  // costs no encoding.
  std::shared_ptr<const std::string> bytes;
  for (const ConnId id : ids) {
    const Client* client = find_client(id);
    if (client == nullptr) continue;
    if (!bytes) bytes = std::make_shared<const std::string>(encode_line(value));
    client->sender.send_line(bytes);
  }
}

}  // namespace hostdesk::syncplay
