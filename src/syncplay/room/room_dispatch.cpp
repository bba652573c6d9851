// Routing of received messages and extension sub-commands, and the three
// requests that reach outside services (Plex invite, Quick Connect, failed
// uploads).

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "syncplay/room/room_server.h"
#include "syncplay/room/room_text.h"
#include "syncplay/server/codec.h"

namespace hostdesk::syncplay {

namespace {

constexpr std::string_view kLog = "syncplay::room";
// Plex invites, and below it Quick Connect approvals, that one session may start within
// kAttemptWindow.
constexpr std::size_t kPlexInviteLimit = 3;
constexpr std::size_t kQuickConnectLimit = 5;
// Approvals of the whole server in one window: each approval signs a device
// in to the host's Jellyfin, so new connections must not reopen the door.
constexpr std::size_t kServerQuickConnectLimit = 30;
constexpr std::chrono::seconds kAttemptWindow{60};
constexpr std::size_t kMaxPlexUserChars = 100;
constexpr std::size_t kMaxQuickConnectCode = 32;
constexpr std::size_t kMaxUploadErrorChars = 200;
constexpr std::string_view kTooMany = "Too many attempts; wait a minute";
constexpr std::string_view kUnknownCommand = "ignoring unknown Syncplay command";
constexpr std::string_view kUnknownExtCommand = "ignoring unknown Corvanith command";

// A client may send thousands of unknown keys in one line, and again in the
// next: the first of a connection is logged, the others only counted.
void note_unknown(std::uint64_t& seen, std::string_view message, std::string_view key) {
  // The counter rises even when nothing is logged, so report_unknown can later tell how many were
  // held back.
  if (seen++ == 0) log::debug(kLog, message, {{"command", log::peer_text(key)}});
}

void report_unknown(std::uint64_t seen, std::string_view message) {
  // The first one was logged when it came, so 5 unknown keys give a count of 4, while 0 or 1 give
  // no line.
  if (seen > 1) log::debug(kLog, fmt::format("{} (repeated)", message), {{"count", seen - 1}});
}

// Sliding windows of attempts on the monotonic clock.
bool window_open(std::deque<platform::MonoTime>& window, std::size_t limit, platform::MonoTime now) {
  while (!window.empty() && now - window.front() >= kAttemptWindow) window.pop_front();
  // This only tests and records nothing, so a caller can ask several windows before it spends an
  // attempt in any of them.
  return window.size() < limit;
}

// Tests and records in one step. A refused attempt is not recorded, so retrying does not prolong
// the wait: with a limit of 3 and attempts at 0, 10 and 20 s, one at 59 s is refused and one at 60
// s passes, because the entry from 0 s has just aged out.
bool attempt_allowed(std::deque<platform::MonoTime>& window, std::size_t limit, platform::MonoTime now) {
  if (!window_open(window, limit, now)) return false;
  window.push_back(now);
  return true;
}

// A value that is no object, a missing key and a member of another type all give an empty string,
// so callers need to test only for that.
std::string text_member(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool valid_plex_user(std::string_view name) {
  if (name.empty()) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    // The loop has no step of its own: next_code_point moves i past the character it returns. The
    // limit therefore counts characters, not bytes.
    const char32_t c = next_code_point(name, i);
    if (++chars > kMaxPlexUserChars) return false;
    if (!is_alphanumeric(c) && std::u32string_view(U"@._-+").find(c) == std::u32string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

void RoomServer::report_unknown_commands(const Client& client) {
  report_unknown(client.unknown_commands, kUnknownCommand);
  report_unknown(client.unknown_ext_commands, kUnknownExtCommand);
}

// Returns false when the client is unknown, has sent an Error or is gone after a handler ran. A
// message that is not an object is ignored and returns true.
bool RoomServer::handle_message(ConnId id, const json& message, double now) {
  if (find_client(id) == nullptr) return false;
  if (!message.is_object()) return true;
  // nlohmann::json objects iterate in ascending byte order of the keys.
  for (const auto& [key, value] : message.items()) {
    if (key == "Chat") {
      handle_chat(id, value);
    } else if (key == "Corvanith") {
      handle_extension(id, value, now);
    } else if (key == "Error") {
      if (log::enabled(log::Level::debug, kLog))
        log::debug(kLog, "Syncplay client reported an error", {{"error", log::peer_text(value.dump())}});
      // Keys that sort after Error are not handled, but earlier ones already were: of Chat, Error
      // and Set in one message, the chat goes out and the Set is dropped.
      return false;
    } else if (key == "Hello" || key == "TLS") {
      // a second Hello has no effect; the session answers TLS
    } else if (key == "List") {
      handle_list(id);
    } else if (key == "Set") {
      handle_set(id, value, now);
    } else if (key == "State") {
      handle_state(id, value, now);
    } else {
      // The lookup cannot give null here: the client was found before the loop and again after
      // each handled key.
      note_unknown(find_client(id)->unknown_commands, kUnknownCommand, key);
    }
    // A handler may have removed the client, and the keys still to come would then act for one
    // that no longer exists.
    if (find_client(id) == nullptr) return false;
  }
  return true;
}

void RoomServer::handle_extension(ConnId id, const json& value, double /*now*/) {
  Client* client = find_client(id);
  // Without a session the whole object is ignored, and its unknown names are not counted either.
  if (client == nullptr || !client->session || !value.is_object()) return;
  for (const auto& [name, payload] : value.items()) {
    if (name == "jellyfinAuthorize") {
      handle_quick_connect(id, payload);
    } else if (name == "offer") {
      handle_offer(id, payload);
    } else if (name == "plexInvite") {
      handle_plex_invite(id, payload);
    } else if (name == "roomSettings") {
      handle_room_settings(id, payload);
    } else if (name == "uploadFailed") {
      handle_upload_failed(id, payload);
    } else if (name == "voiceActivity" || name == "voiceJoin" || name == "voiceLeave") {
      handle_voice_command(id, name, payload);
    } else {
      note_unknown(client->unknown_ext_commands, kUnknownExtCommand, name);
    }
    // A sub-command may not remove its sender, but stay safe if one ever does.
    client = find_client(id);
    if (client == nullptr || !client->session) return;
  }
}

// Neither the client nor its session is tested here, because handle_extension checks both before
// it passes on a sub-command. The same holds for handle_quick_connect.
void RoomServer::handle_plex_invite(ConnId id, const json& value) {
  Client* client = find_client(id);
  const std::string raw = text_member(value, "username");
  const std::string user(trim_unicode(raw));
  std::string error;
  if (!plex_) {
    error = "Plex sharing is off on this server";
  } else if (!valid_plex_user(user)) {
    // The attempt is counted in the last test of the chain, so a switched-off service or an
    // unusable name costs the client none of its 3 attempts.
    error = "No Plex account user name was given";
  } else if (!attempt_allowed(client->session->plex_invite_attempts, kPlexInviteLimit, clock_.now_mono())) {
    error = kTooMany;
  }
  if (!error.empty()) {
    send_ext(id, "plexInvite", json{{"error", error}, {"ok", false}});
    return;
  }
  // Success sends no reply from here; it only queues the request in effects_.
  effects_.push_back(PlexInviteRequest{id, user, client->username});
}

void RoomServer::handle_quick_connect(ConnId id, const json& value) {
  Client* client = find_client(id);
  std::string code;
  // Keeps ASCII letters and digits only, so "12-34 56" becomes "123456". The limit of 32 counts
  // the characters kept, not those received.
  for (const char c : text_member(value, "code")) {
    if (code.size() == kMaxQuickConnectCode) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) code.push_back(c);
  }
  std::string error;
  const platform::MonoTime now = clock_.now_mono();
  auto& own = client->session->quick_connect_attempts;
  if (!jellyfin_) {
    error = "Jellyfin sharing is off on this server";
  } else if (code.empty()) {
    error = "No Quick Connect code";
  } else if (!window_open(own, kQuickConnectLimit, now) ||
             !window_open(quick_connect_attempts_, kServerQuickConnectLimit, now)) {
    error = kTooMany;
  }
  if (!error.empty()) {
    // The reply carries the filtered code, which can differ from the text the client sent.
    send_ext(id, "jellyfinAuthorize", json{{"code", code}, {"error", error}, {"ok", false}});
    return;
  }
  // Both windows were tested before either is written, so a refusal by the server-wide limit uses
  // up none of the client's own attempts, and the other way round.
  own.push_back(now);
  quick_connect_attempts_.push_back(now);
  effects_.push_back(QuickConnectRequest{id, code, client->username});
}

void RoomServer::handle_upload_failed(ConnId id, const json& value) {
  // Queued even when a member is missing, which then arrives as an empty string. Only the error
  // text is cut; the id is passed on at full length.
  effects_.push_back(UploadFailed{id, text_member(value, "id"),
                                  truncate_chars(text_member(value, "error"), kMaxUploadErrorChars)});
}

}  // namespace hostdesk::syncplay
