// The room side of voice chat: seats with their token and key in the voice
// relay, the join answer, leaving, speaking updates, the voice peers of a
// room and closing every seat when voice goes off. Everything runs with the
// RoomServer lock held; the relay's own lock is taken inside it, briefly,
// and every line is queued after that lock is released.

#include <algorithm>

#include "syncplay/room/room_server.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {

namespace {

json voice_notice(std::string_view reason) {
  std::string_view message = "Voice chat stopped";
  if (reason == "left")
    message = "You left voice chat";
  else if (reason == "full")
    message = "This room's voice chat is full";
  else if (reason == "room")
    message = "You changed rooms";
  else if (reason == "vanilla")
    message = "Voice chat is off in vanilla Syncplay mode";
  else if (reason == "version")
    message = "This voice version is not supported";
  else if (reason == "disabled")
    message = "voice disabled on this server";
  else if (reason == "replaced")
    message = "Voice chat reconnected";
  return json{{"message", message}, {"reason", reason}};
}

// A non-negative whole number counts; anything else is 0.
std::uint64_t voice_version(const json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("version");
  if (it == payload.end()) return 0;
  return json_unsigned(*it).value_or(0);
}

}  // namespace

void broadcast_voice_peers(const RoomServer& rs, std::string_view room) {
  const auto& relay = rs.voice_relay();
  if (!relay) return;
  const auto members = relay->members_of_room(room);
  for (const ConnId m : members) {
    // Fetched anew for each member because the list is moved into that member's message.
    json entries = relay->peer_entries(room);
    auto key = [](const json& e) -> std::string {
      auto it = e.find("participantId");
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Gives clients a steady order. Entries without a text participantId get an empty key, so they
    // come first and keep the relay's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const json& a, const json& b) { return key(a) < key(b); });
    rs.send_ext(m, "voicePeers",
                json{{"peers", std::move(entries)}, {"room", room}, {"self", participant_text(m)}});
  }
}

bool RoomServer::voice_relay_up() const { return voice_relay_ && voice_relay_->up(); }

std::optional<std::string> RoomServer::voice_seat_room(ConnId id) const {
  if (!voice_relay_) return std::nullopt;
  return voice_relay_->seat_room(id);
}

// With voice unavailable for whatever reason, the answer holds just the flag and a message, so
// readers must check `enabled` before the other fields.
json RoomServer::voice_descriptor_json() const {
  if (config_.vanilla_mode || !voice_on_ || !voice_relay_ || !voice_relay_up())
    return json{{"enabled", false}, {"message", "voice disabled on this server"}};
  const VoiceConfig c = voice_relay_->config();
  return json{{"appId", c.app_id},
              {"channels", 1},
              {"clockRate", 48000},
              {"codec", "opus"},
              {"dtx", c.dtx},
              {"enabled", true},
              {"fec", c.fec},
              {"maxBitrate", c.max_bitrate},
              {"maxParticipants", c.max_participants},
              {"mux", "syncplay"},
              {"port", voice_relay_->port()},
              {"provider", "discord-lobby"},
              {"ptime", 20},
              {"transport", "yv1"},
              {"version", 1},
              {"wsPath", "/corvanith/voice"}};
}

void RoomServer::handle_voice_command(ConnId id, std::string_view name, const json& value) {
  const Client* client = find_client(id);
  if (client == nullptr) return;
  if (name == "voiceLeave") {
    leave_voice(id, "left", voice_seat_room(id));
    return;
  }
  if (name == "voiceActivity") {
    if (!value.is_object() || !voice_relay_) return;
    auto it = value.find("speaking");
    if (it == value.end() || !it->is_boolean()) return;
    const std::int64_t ms = clock_.wall_millis();
    // A clock before the epoch is clamped to 0, since casting a negative value to unsigned would
    // give a huge time.
    auto change =
        voice_relay_->note_activity(id, it->get<bool>(), ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
    // Without a change reported by the relay nothing is sent, which spares the room repeated
    // lines.
    if (!change) return;
    const json payload = {{"participantId", participant_text(change->participant)},
                          {"speaking", change->speaking},
                          {"username", change->username}};
    for (const ConnId m : voice_relay_->members_of_room(change->room)) {
      if (m != id) send_ext(m, "voiceActivity", payload);
    }
    return;
  }
  if (name != "voiceJoin") return;

  const std::uint64_t version = voice_version(value);
  // Tested ahead of the general check so that the client is told the specific reason.
  if (config_.vanilla_mode) {
    send_ext(id, "voiceClosed", voice_notice("vanilla"));
    return;
  }
  if (!voice_on_ || !voice_relay_ || !voice_relay_up()) {
    send_ext(id, "voiceClosed", voice_notice("disabled"));
    return;
  }
  // Room and name come from the client record, not from the payload, so a client can't ask for a
  // seat in another room.
  auto seat = voice_relay_->open_seat(id, client->room, client->username, version);
  if (!seat) {
    // Any refusal other than `full` is reported as a version problem; a new SeatRefusal value
    // would need its own case here.
    send_ext(id, "voiceClosed", voice_notice(seat.error() == SeatRefusal::full ? "full" : "version"));
    return;
  }
  if (value.is_object()) {
    auto mux = value.find("mux");
    // Only a literal true attaches a sink, built on the same sender that carries this client's
    // protocol lines.
    if (mux != value.end() && mux->is_boolean() && mux->get<bool>())
      voice_relay_->attach_connection(id, std::make_shared<ConnectionSink>(client->sender));
  }
  // Must precede voiceJoined: in the reverse order the client would see its new seat closed.
  if (seat->replaced) send_ext(id, "voiceClosed", voice_notice("replaced"));
  send_ext(id, "voiceJoined", voice_joined_json(*seat));
  // Sent once the seat exists, so the list the room receives includes the newcomer.
  broadcast_voice_peers(*this, seat->room);
}

// No peer lists follow, because every seat in every room is gone.
void RoomServer::close_voice(std::string_view reason) {
  if (!voice_relay_) return;
  const json notice = voice_notice(reason);
  for (const ConnId id : voice_relay_->close_all_seats()) send_ext(id, "voiceClosed", notice);
}

void RoomServer::leave_voice(ConnId id, std::string_view reason, std::optional<std::string> room) {
  if (!voice_relay_) return;
  // Has to be read before remove_seat, as the seat is what names the room. A caller that already
  // knows the room passes it in.
  if (!room) room = voice_relay_->seat_room(id);
  // Without a seat there is nothing to announce, so leaving twice sends one notice.
  if (!voice_relay_->remove_seat(id)) return;
  send_ext(id, "voiceClosed", voice_notice(reason));
  if (room) broadcast_voice_peers(*this, *room);
}

void RoomServer::set_voice(bool on) {
  if (on == voice_on_) return;
  // Compared again at the end, so services are broadcast only when the switch alters what clients
  // are told; under vanilla mode, for instance, flipping it may change nothing.
  const json before = capabilities_json();
  voice_on_ = on;
  // Runs after the flag is set, and also when voice is switched on but cannot run, so no seat
  // outlives a state in which joins are refused.
  if (!voice_on_ || config_.vanilla_mode || !voice_relay_ || !voice_relay_up()) close_voice("disabled");
  if (capabilities_json() != before) broadcast_services();
}

void RoomServer::set_voice_mode(std::shared_ptr<VoiceRelay> relay) {
  const json before = capabilities_json();
  // Must come before the assignment: close_voice works through voice_relay_, and once that is null
  // it would return without telling the seated clients.
  if (!relay) close_voice(config_.vanilla_mode ? "vanilla" : "disabled");
  voice_relay_ = std::move(relay);
  if (capabilities_json() != before) broadcast_services();
}

}  // namespace hostdesk::syncplay
