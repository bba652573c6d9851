// Hello: reading it, the password check, admission and logging in.

#include "logging/log.h"
#include "logging/peer_text.h"
#include "syncplay/room/room_crypto.h"
#include "syncplay/room/room_server.h"
#include "syncplay/server/codec.h"

namespace hostdesk::syncplay {

namespace {

constexpr std::string_view kLog = "syncplay::room";
constexpr std::string_view kNotEnough = "Not enough Hello arguments";
constexpr std::string_view kApprovedOnly =
    "This server only admits devices approved by the host. Connect with CorvanithView and request access.";

// Goes through all bytes instead of stopping at the first difference: diff gathers the XOR of each
// pair and stays 0 only if all match. Just ASCII letters are folded, so 'A' (65) becomes 97 and
// equals 'a', while other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) {
      return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    };
    diff |= lower(static_cast<unsigned char>(a[i])) ^ lower(static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

// Rewrites a stored features object: the client's own "corvanith" entry is
// replaced by the protocol of its session, or dropped.
void rewrite_features(json& features, const std::optional<ExtensionSession>& session) {
  // The features must be a JSON object, since erasing by key throws on other types; handle_hello
  // ensures it by starting from an empty object.
  features.erase("corvanith");
  if (session) features["corvanith"] = json{{"protocol", session->protocol}};
}

}  // namespace

std::optional<std::uint64_t> json_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A JSON value built from a signed integer keeps the signed type even when it is not negative,
  // so it needs this second test. Fractions fail both, and so does 7.0, which is stored as
  // floating point.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Each failure gives the same text, whichever field was at fault. Names are trimmed before the
// empty test, so one made of blanks is refused. Lengths are not limited here: handle_hello cuts
// the user name and join_room the room name.
Result<HelloFields> parse_hello(const json& hello) {
  if (!hello.is_object()) return fail(std::string(kNotEnough));
  auto user = hello.find("username");
  auto room = hello.find("room");
  if (user == hello.end() || !user->is_string() || room == hello.end() || !room->is_object()) {
    return fail(std::string(kNotEnough));
  }
  auto room_name = room->find("name");
  if (room_name == room->end() || !room_name->is_string()) return fail(std::string(kNotEnough));
  auto version = hello.find("realversion");
  // The fallback applies only when realversion is absent; if it is present but not a string, the
  // Hello fails even with a usable version beside it.
  if (version == hello.end()) version = hello.find("version");
  if (version == hello.end() || !version->is_string()) return fail(std::string(kNotEnough));

  HelloFields out;
  out.username = std::string(trim_unicode(user->get_ref<const std::string&>()));
  out.room = std::string(trim_unicode(room_name->get_ref<const std::string&>()));
  out.version = version->get<std::string>();
  if (out.username.empty() || out.room.empty()) return fail(std::string(kNotEnough));
  return out;
}

std::optional<std::uint64_t> features_protocol(const json& features) {
  if (!features.is_object()) return std::nullopt;
  auto ext = features.find("corvanith");
  if (ext == features.end() || !ext->is_object()) return std::nullopt;
  auto protocol = ext->find("protocol");
  if (protocol == ext->end()) return std::nullopt;
  const auto n = json_unsigned(*protocol);
  // Protocol 0 counts as not announced, just like a negative or fractional number, and so leads to
  // no session.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Tells before login whether handle_hello would open an extension session. It applies the same
// conditions, which are vanilla mode, the size of the features and the protocol number, so a
// change to one place is needed in the other too.
std::optional<std::uint64_t> hello_client_protocol(bool vanilla, const json& hello) {
  if (vanilla || !hello.is_object()) return std::nullopt;
  auto features = hello.find("features");
  // Features too large to keep announce nothing (handle_hello drops them).
  if (features == hello.end() || !fits_stored_json(*features)) return std::nullopt;
  return features_protocol(*features);
}

// Without a configured digest each Hello passes. The text sent is compared with the digest as it
// stands, ignoring letter case, and is not hashed here.
Result<void> RoomServer::check_password(const json& hello) const {
  if (!password_digest_) return {};
  const json* sent = nullptr;
  if (hello.is_object()) {
    auto it = hello.find("password");
    // An empty or non-string password counts as not sent, so the client hears that one is
    // required, not that it was wrong.
    if (it != hello.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) sent = &*it;
  }
  if (sent == nullptr) return fail("Password required");
  if (!ascii_iequal(sent->get_ref<const std::string&>(), *password_digest_))
    return fail("Wrong password supplied");
  return {};
}

// The decision before login: refuse, admit, or ask for a device handshake first. The handshake
// needs a device store, an extension client and vanilla mode off. In approved mode a client that
// cannot do it is refused and no password helps; in password mode such a client goes on to the
// password check.
Admission RoomServer::admission_error(const json& hello, bool store_present) const {
  if (auto parsed = parse_hello(hello); !parsed) return Refuse{parsed.error()};
  const bool extension = hello_client_protocol(config_.vanilla_mode, hello).has_value();
  const bool handshake = store_present && !config_.vanilla_mode && extension;
  switch (config_.access) {
    case AccessMode::approved:
      if (handshake) return NeedDeviceHandshake{AccessMode::approved};
      return Refuse{std::string(kApprovedOnly)};
    case AccessMode::password:
      if (handshake) return NeedDeviceHandshake{AccessMode::password};
      break;
    case AccessMode::open:
    case AccessMode::password_only:
      break;
  }
  if (auto ok = check_password(hello); !ok) return Refuse{ok.error()};
  return Admit{};
}

// The access rule as it stands now: the device handshake may have waited for
// the host for minutes, and the settings or the device list may have changed
// in the meantime.
bool RoomServer::admitted_now(const std::optional<std::string>& device, const json& hello,
                              std::string& refusal) const {
  // Without an approvals list any device passed in counts as approved; with one, it must still be
  // listed at this moment.
  const bool device_ok = device && (!approvals_ || approvals_->is_approved(*device));
  switch (config_.access) {
    case AccessMode::open:
      return true;
    case AccessMode::approved:
      if (device_ok && !config_.vanilla_mode) return true;
      refusal = kApprovedOnly;
      return false;
    case AccessMode::password:
      if (device_ok && !config_.vanilla_mode) return true;
      // A device that has lost its approval is not refused outright in this mode; it can still get
      // in with the password.
      break;
    case AccessMode::password_only:
      // Devices are not admitted in this mode (switching to it drops them).
      if (device) {
        // The refusal stands even if the Hello carries the right password, because it rests on the
        // device alone.
        refusal = "Password required";
        return false;
      }
      break;
  }
  if (auto ok = check_password(hello); !ok) {
    refusal = ok.error();
    return false;
  }
  return true;
}

Result<void> RoomServer::handle_hello(ConnId id, const json& hello, OutboundSender sender,
                                      std::optional<std::string> device, double now,
                                      std::string peer_address) {
  // Parsing and admission both come before the first change of state, so a refused Hello leaves an
  // earlier login of the same connection as it was.
  auto parsed = parse_hello(hello);
  if (!parsed) return fail(parsed.error());
  if (std::string refusal; !admitted_now(device, hello, refusal)) return fail(std::move(refusal));
  if (clients_.contains(id)) remove_client(id);  // a connection logs in once; never two entries

  // The name is cut first and then gets underscores until it is free: with "ann" and "ann_" taken,
  // the newcomer becomes "ann__". The suffix is not counted against the limit.
  std::string username = truncate_chars(parsed->username, config_.max_username_length);
  while (by_name_.contains(username)) username += '_';

  json features = json::object();
  // Unusable features, too large ones included, are an empty object.
  if (auto it = hello.find("features"); it != hello.end() && it->is_object() && fits_stored_json(*it))
    features = *it;
  std::optional<ExtensionSession> session;
  // The session decides how the client is treated from here on: without one, handle_extension
  // ignores its commands and the second reply line below is left out.
  if (auto protocol = features_protocol(features); protocol && !config_.vanilla_mode) {
    session = ExtensionSession{random_hex_id(), {}, {}, *protocol};
  }
  rewrite_features(features, session);

  Client client;
  client.username = username;
  client.version = parsed->version;
  client.session = std::move(session);
  client.device = std::move(device);
  client.features = std::move(features);
  client.sender = std::move(sender);
  client.last_update = now;
  client.last_state_mono = clock_.now_mono();
  client.peer_address = std::move(peer_address);
  // client_index_ and the local reference both point at the entry inside clients_, so that
  // container must not move its elements when others are added. The id, the pointer and the name
  // have to be entered together, before join_room looks the client up.
  Client& stored = clients_.emplace(id, std::move(client)).first->second;
  client_index_[id] = &stored;
  by_name_.emplace(username, id);

  // Must come before the reply is built, because it sets stored.room, which the reply reports. As
  // a result the ready and playlist lines are sent to the client ahead of its Hello.
  join_room(id, parsed->room, /*announce=*/true, now);

  json caps = json::object();
  json reply_features = {
      {"chat", !config_.disable_chat},
      {"isolateRooms", config_.isolate_rooms},
      {"managedRooms", config_.managed_rooms},
      {"maxChatMessageLength", config_.max_chat_message_length},
      {"maxFilenameLength", kMaxFilenameChars},
      {"maxRoomNameLength", kMaxRoomNameChars},
      {"maxUsernameLength", config_.max_username_length},
      {"persistentRooms", false},
      {"readiness", !config_.disable_ready},
  };
  if (stored.session) {
    // Computed once for both lines: copied into the Hello features here and moved into the
    // extension line at the end, which must stay its last use.
    caps = capabilities_json();
    reply_features["corvanith"] = {
        {"access", access_mode_name(config_.access)},
        {"capabilities", caps},
        {"device", stored.device ? "approved" : "none"},
        {"lan", lan_descriptor_json()},
        {"protocol", stored.session->protocol},
        {"server", kServerProductName},
        {"version", kExtensionVersion},
        {"voice", voice_descriptor_json()},
    };
  }
  // The client learns its final names here, as the user name may have been cut or extended and the
  // room name cut. "version" returns what the client sent, while "realversion" is the server's
  // own.
  stored.send_json(json{{"Hello",
                         {{"features", std::move(reply_features)},
                          {"motd", truncate_chars(config_.motd, kMaxMotdChars)},
                          {"realversion", kSyncplayVersion},
                          {"room", {{"name", stored.room}}},
                          {"username", stored.username},
                          {"version", stored.version}}}});
  // Follows the Hello as a line of its own and hands over the session token together with the
  // current room settings.
  if (stored.session) {
    stored.send_json(
        json{{"Corvanith",
              {{"capabilities", std::move(caps)},
               {"jellyfin", jellyfin_descriptor_json()},
               {"lan", lan_descriptor_json()},
               {"plex", plex_descriptor_json()},
               {"roomSettings", room_settings_json(stored.room)},
               {"session", {{"protocol", stored.session->protocol}, {"token", stored.session->token}}},
               {"voice", voice_descriptor_json()}}}});
  }
  log::info(kLog, "Syncplay user joined",
            {{"user", log::peer_text(stored.username)},
             {"room", log::peer_text(stored.room)},
             {"client", log::peer_text(stored.version)},
             {"ext", stored.session.has_value()}});
  return {};
}

}  // namespace hostdesk::syncplay
