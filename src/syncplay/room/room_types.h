#pragma once
// The records of the room state: configuration, clients, rooms, the side
// effects the room logic queues, and the service descriptors.

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "syncplay/server/outbound.h"

namespace hostdesk::syncplay {

using json = nlohmann::json;

// Unique per connection of a running server, never 0.
using ConnId = std::uint64_t;

enum class AccessMode : std::uint8_t { open = 0, password_only = 1, password = 2, approved = 3 };

// "open", "passwordOnly", "password", "approved".
std::string_view access_mode_name(AccessMode mode);

// The protocol settings of a running server.
struct RoomConfig {
  std::string password;  // empty unless access is password_only or password
  std::string motd;
  std::string room_salt;
  std::vector<std::string> web_origins;
  std::uint64_t max_chat_message_length = 150;
  std::uint64_t max_username_length = 150;
  bool auto_approve_password = true;
  bool isolate_rooms = false;
  bool disable_chat = false;
  bool disable_ready = false;
  bool vanilla_mode = false;
  bool file_relay = false;
  bool managed_rooms = true;
  AccessMode access = AccessMode::open;

  // The configuration a new RoomServer starts with.
  static RoomConfig placeholder();

  bool operator==(const RoomConfig&) const = default;
};

// What the server keeps for a client that speaks the extension.
struct ExtensionSession {
  std::string token;  // 48 lower-case hex digits
  // Attempt windows, on the monotonic clock so a wall-clock jump cannot
  // reopen or freeze them.
  std::deque<platform::MonoTime> quick_connect_attempts;
  std::deque<platform::MonoTime> plex_invite_attempts;
  std::uint64_t protocol = 1;
};

// A JSON value kept as its compact text. A client's features and open file
// stay for its whole session but are read only for a List, a join or a Set;
// as a tree of small objects they take several times the size of their text.
class PackedJson {
 public:
  PackedJson() = default;  // null
  PackedJson(const json& value);  // NOLINT(google-explicit-constructor): stands in for a json
  PackedJson& operator=(const json& value) { return *this = PackedJson(value); }

  // The value, parsed back.
  json value() const;
  // The compact text json::dump() gives.
  std::string dump() const { return text_.empty() ? std::string("null") : text_; }

  friend bool operator==(const PackedJson& a, const PackedJson& b) { return a.text_ == b.text_; }
  friend bool operator==(const PackedJson& a, const json& b) { return a.value() == b; }
  friend std::ostream& operator<<(std::ostream& os, const PackedJson& v) { return os << v.dump(); }

 private:
  std::string text_;  // empty: null
};

struct Room;

// One logged-in connection.
struct Client {
  std::string username;
  std::string room;
  std::string version;
  std::optional<ExtensionSession> session;
  std::optional<std::string> device;  // fingerprint when admitted as an approved device
  PackedJson features = json::object();
  std::optional<PackedJson> file;
  OutboundSender sender;
  std::optional<double> position;
  double last_update = 0.0;  // wall-clock seconds of the last applied State
  double rtt = 0.0;
  double forward_delay = 0.0;
  double average_rtt = 0.0;
  double client_latency_calculation = 0.0;
  double client_latency_arrival = 0.0;
  std::uint32_t server_ignoring_on_the_fly = 0;
  std::uint32_t client_ignoring_on_the_fly = 0;
  std::optional<bool> is_ready;

  // Monotonic stamp of last_update: the silence time-out reads this one.
  platform::MonoTime last_state_mono{};
  // The connection's source address (for the operator-password limits).
  std::string peer_address;
  // Failed "controllerAuth" attempts on this connection.
  std::uint32_t operator_failures = 0;
  // Unknown top-level keys and extension sub-commands received so far: the
  // first of each is logged, the rest counted and reported as it leaves.
  std::uint64_t unknown_commands = 0;
  std::uint64_t unknown_ext_commands = 0;
  // The room named `room` while this client is one of its members (set when
  // it joins, cleared when it leaves; a room with members is never removed).
  Room* joined = nullptr;

  // One protocol line to this client; dropped silently when the queue is closed.
  void send_json(const json& value) const { sender.send_json(value); }
  // {"Set": payload}
  void send_set(json payload) const;
};

// One room; its name is the key of RoomServer's rooms map.
struct Room {
  std::vector<ConnId> members;
  std::optional<double> position = 0.0;
  bool paused = true;
  double last_update = 0.0;
  std::optional<std::string> set_by;
  std::vector<json> playlist;
  json playlist_index = nullptr;
  std::vector<ConnId> operators;
  bool controlled = false;
};

struct RoomSettings {
  std::optional<std::string> set_by;
  bool auto_skip = false;

  // {"autoSkip": <bool>, "setBy": <string or null>}
  json to_json() const;
};

// One offered file of a client (the file relay serves it to the room).
struct FileOffer {
  std::string name;
  std::uint64_t size = 0;
  std::string quick_hash;  // 64 lower-case hex digits
  double duration = 0.0;

  bool operator==(const FileOffer&) const = default;
};

// Side effects the room logic leaves for the connection layer; carried out in
// queue order after the RoomServer lock is released.
struct RoomJoined {
  ConnId conn;
  std::string room;
};
struct SessionEnded {
  ConnId conn;
};
struct FilesOffered {
  ConnId conn;
  std::string room;
  std::vector<FileOffer> files;  // at most 200
};
struct QuickConnectRequest {
  ConnId conn;
  std::string code;
  std::string username;  // who asked
};
struct PlexInviteRequest {
  ConnId conn;
  std::string plex_user;
  std::string username;
};
struct UploadFailed {
  ConnId conn;
  std::string upload_id;
  std::string error;  // at most 200 characters
};
using RoomEffect = std::variant<RoomJoined, SessionEnded, FilesOffered, QuickConnectRequest,
                                PlexInviteRequest, UploadFailed>;

// The Jellyfin server shared with room members.
struct JellyfinDescriptor {
  std::string server_id;
  std::string server_name;
  std::vector<std::string> addresses;
  bool proxy = true;
  bool operator==(const JellyfinDescriptor&) const = default;
};

// The Plex server shared with room members.
struct PlexDescriptor {
  std::string machine;
  std::string server_name;
  std::vector<std::string> addresses;
  bool proxy = false;
  bool operator==(const PlexDescriptor&) const = default;
};

// Certificate host name and LAN addresses, while a certificate is in use.
struct LanInfo {
  std::string name;
  std::vector<std::string> lan;
  std::optional<std::string> lan_name;
  bool operator==(const LanInfo&) const = default;
};

// The admission decision for a Hello.
struct Admit {};
struct NeedDeviceHandshake {
  AccessMode access;  // password or approved
};
struct Refuse {
  std::string text;
};
using Admission = std::variant<Admit, NeedDeviceHandshake, Refuse>;

// Whether a device fingerprint is still on the host's approved list.
// Called with the RoomServer lock held: an implementation must not take the
// device store's mutex (keep a snapshot behind a lock of its own, or atomics).
class DeviceApprovals {
 public:
  virtual ~DeviceApprovals() = default;
  virtual bool is_approved(std::string_view fingerprint) const = 0;
};

}  // namespace hostdesk::syncplay
