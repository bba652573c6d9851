// The room side of voice chat.
//
// HOOK: the voice relay (VoiceRelay, the voice module) is not part of this
// build yet, so no relay is ever installed and these bodies are what the
// protocol does while voice is unavailable: "voiceJoin" is answered with
// voiceClosed ("vanilla" or "disabled"), "voiceLeave" and "voiceActivity"
// do nothing, the voice descriptor says voice is off. The voice module
// replaces this file's bodies (seats, lobbies, peers, speaking updates).

#include "syncplay/room_server.h"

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

}  // namespace

bool RoomServer::voice_relay_up() const {
  // HOOK: ask the relay for its up flag once VoiceRelay exists.
  return false;
}

std::optional<std::string> RoomServer::voice_seat_room(ConnId /*id*/) const {
  // HOOK: the room of the client's seat in the relay.
  return std::nullopt;
}

json RoomServer::voice_descriptor_json() const {
  // HOOK: the full descriptor when voice is available.
  return json{{"enabled", false}, {"message", "voice disabled on this server"}};
}

void RoomServer::handle_voice_command(ConnId id, std::string_view name, const json& /*value*/) {
  if (name != "voiceJoin") return;  // leave and activity: nothing without a seat
  if (config_.vanilla_mode) {
    send_ext(id, "voiceClosed", voice_notice("vanilla"));
  } else if (!voice_on_ || !voice_relay_ || !voice_relay_up()) {
    send_ext(id, "voiceClosed", voice_notice("disabled"));
  }
  // HOOK: open a seat in the relay.
}

void RoomServer::close_voice(std::string_view /*reason*/) {
  if (!voice_relay_) return;
  // HOOK: clear every seat and send each participant voiceClosed.
}

void RoomServer::leave_voice(ConnId /*id*/, std::string_view /*reason*/,
                             std::optional<std::string> /*room*/) {
  if (!voice_relay_) return;
  // HOOK: remove the seat, send voiceClosed and the room's voicePeers.
}

void RoomServer::set_voice(bool on) {
  if (on == voice_on_) return;
  const json before = capabilities_json();
  voice_on_ = on;
  if (!voice_on_ || config_.vanilla_mode || !voice_relay_ || !voice_relay_up()) close_voice("disabled");
  if (capabilities_json() != before) broadcast_services();
}

void RoomServer::set_voice_mode(std::shared_ptr<VoiceRelay> relay) {
  const json before = capabilities_json();
  if (!relay) close_voice(config_.vanilla_mode ? "vanilla" : "disabled");
  voice_relay_ = std::move(relay);
  if (capabilities_json() != before) broadcast_services();
}

}  // namespace hostdesk::syncplay
