#pragma once
// RoomServer: the whole state of one running Syncplay server (settings,
// logged-in clients, rooms, room settings, service descriptors, voice switch
// and queued side effects) behind one mutex.
//
// Locking: take `lock()` and call any member while holding it; release it
// before run_effects, the change hook or anything that waits. Nothing in here
// does I/O: lines go onto the clients' outbound queues, work for the file
// relay and outside services is queued as RoomEffects (take_effects()).
//
// Clocks: `now` arguments are wall-clock seconds since 1970 (what goes on the
// wire: positions, ping, lastUpdate); rate windows and the silence time-out
// read the monotonic clock given at construction.
//
// Cost per received line: proportional to the sender's room (and to the
// recipients of what it sends), never to the number of clients or rooms.
// summary_version() lets the session tell whether the room summaries changed
// without rebuilding them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/version.h"
#include "syncplay/room/room_operator_attempts.h"
#include "syncplay/room/room_types.h"

namespace hostdesk::syncplay {

struct StateInput;
class VoiceRelay;  // the voice relay (voice module)

// "Syncplay" version this server reports in its Hello reply.
inline constexpr std::string_view kSyncplayVersion = "1.7.6";
inline constexpr std::string_view kServerProductName = "CorvanithHostdesk";
inline constexpr std::string_view kExtensionVersion = platform::kProgramVersion;
inline constexpr std::size_t kMaxRoomNameChars = 35;
inline constexpr std::size_t kMaxFilenameChars = 250;
inline constexpr std::size_t kMaxMotdChars = 2000;
// Silence after which the watchdog drops a client.
inline constexpr std::chrono::milliseconds kClientSilenceLimit{12'500};

// Limits on guessing operator passwords ("controllerAuth").
inline constexpr std::uint32_t kMaxOperatorFailuresPerConnection = 5;
// Largest client JSON object the server keeps and sends on to others (a
// "file", a "features" object), as written out: every List reply carries one
// of each per user, so a client may not make them large. A larger one is
// treated as one of the wrong shape.
inline constexpr std::size_t kMaxStoredJsonBytes = 64 * 1024;

class RoomServer {
 public:
  explicit RoomServer(const platform::Clock& clock);
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;
  ~RoomServer();

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  std::mutex& mutex() { return mutex_; }

  // ---- Entry points of the connection session (lock held) ----

  // Whether a Hello may enter now, needs the device handshake, or is refused.
  Admission admission_error(const json& hello, bool store_present) const;
  // The server password check of a Hello ("Password required", "Wrong password supplied").
  Result<void> check_password(const json& hello) const;
  // Logs the client in: the access rule is checked again against the current
  // settings (and the device list) first. `peer_address` is the client's IP
  // address as text.
  Result<void> handle_hello(ConnId id, const json& hello, OutboundSender sender,
                            std::optional<std::string> device, double now, std::string peer_address = {});
  // One received object after login. False: close the connection.
  bool handle_message(ConnId id, const json& message, double now);
  // The same for a line that holds only "State", read without a JSON tree
  // (state_input.h).
  bool handle_state_line(ConnId id, const StateInput& state, double now);
  // Removes a logged-in client and tells the others; nothing when absent.
  void remove_client(ConnId id);
  bool has_client(ConnId id) const { return find_client(id) != nullptr; }

  // ---- Watchdog (lock held) ----

  // The room side of one tick: a State line to every client, and the drop of
  // clients silent for more than 12.5 s. True when it dropped anyone.
  bool tick(double now);
  // The same pass cut into slices, so the lock can be let go between them:
  // State lines to at most `max` clients from id `from` on; the silent ones
  // are closed and added to `silent`. Returns the id the next slice starts
  // at, or nothing when the pass is complete. Clients that come or go
  // between slices are seen by the pass or not, as if they had come or gone
  // just before or after the tick.
  std::optional<ConnId> tick_slice(double now, ConnId from, std::size_t max, std::vector<ConnId>& silent);
  // The end of a sliced pass: removes the silent clients still present.
  // True when it removed anyone.
  bool drop_silent(const std::vector<ConnId>& silent);
  // Replaces the LAN descriptor when it changed (then broadcasts the services).
  void set_lan_info(std::optional<LanInfo> lan);

  // ---- Orchestrator and commands (lock held) ----

  void apply_settings(RoomConfig config);
  void kick(ConnId id, const std::optional<json>& status, std::string_view message);
  // Installs a media descriptor; broadcasts only when it differs. True when it changed.
  bool set_jellyfin(std::optional<JellyfinDescriptor> descriptor);
  bool set_plex(std::optional<PlexDescriptor> descriptor);
  void set_device_approvals(std::shared_ptr<const DeviceApprovals> approvals) {
    approvals_ = std::move(approvals);
  }
  // Server stop: a close to every client, then no clients and no rooms.
  void close_all();
  // The queued side effects, in order, leaving none.
  std::vector<RoomEffect> take_effects();
  bool has_effects() const { return !effects_.empty(); }
  // Rises whenever something the room summaries show changes (room names,
  // user lists, operators, paused, controlled).
  std::uint64_t summary_version() const { return summary_version_; }

  // ---- Server information (lock held) ----

  json capabilities_json() const;
  json jellyfin_descriptor_json() const;
  json plex_descriptor_json() const;
  json lan_descriptor_json() const;
  json voice_descriptor_json() const;
  void broadcast_services();

  // ---- Voice (lock held) ----

  void set_voice(bool on);
  void set_voice_mode(std::shared_ptr<VoiceRelay> relay);
  void close_voice(std::string_view reason);
  void leave_voice(ConnId id, std::string_view reason, std::optional<std::string> room);
  bool voice_on() const { return voice_on_; }
  const std::shared_ptr<VoiceRelay>& voice_relay() const { return voice_relay_; }

  // ---- Sending (lock held) ----

  // {"Corvanith": {name: payload}} to one client with a session; dropped otherwise.
  void send_ext(ConnId id, std::string_view name, json payload) const;
  // The same to every member of a room with a session.
  void send_ext_to_room(std::string_view room, std::string_view name, const json& payload) const;
  // A copy of the value to each listed id that is a client, encoded once.
  void send_lines(const std::vector<ConnId>& ids, const json& value) const;

  // ---- Room queries (lock held) ----

  std::vector<ConnId> room_members(ConnId id) const;
  std::vector<ConnId> audience(ConnId id) const;
  bool may_control(ConnId id) const;
  bool is_operator(ConnId id) const;
  json file_event(ConnId id, const json* file, std::optional<json> event) const;
  json ready_line(ConnId id, bool manually_initiated) const;
  json room_settings_json(std::string_view room) const;
  std::optional<double> room_snapshot(std::string_view room, double now);
  void state_message(Client& client, std::optional<double> position, bool paused, bool do_seek,
                     const std::optional<std::string>& set_by, double now, bool forced);
  void join_room(ConnId id, std::string_view requested, bool announce, double now);
  void leave_room(ConnId id);

  const RoomConfig& config() const { return config_; }
  const std::optional<std::string>& password_digest() const { return password_digest_; }
  const std::map<ConnId, Client>& clients() const { return clients_; }
  const std::map<std::string, Room, std::less<>>& rooms() const { return rooms_; }
  const std::map<std::string, RoomSettings, std::less<>>& room_settings() const { return room_settings_; }
  const std::optional<JellyfinDescriptor>& jellyfin() const { return jellyfin_; }
  const std::optional<PlexDescriptor>& plex() const { return plex_; }
  const std::optional<LanInfo>& lan() const { return lan_; }
  const platform::Clock& clock() const { return clock_; }

 private:
  Client* find_client(ConnId id);
  const Client* find_client(ConnId id) const;
  Room* find_room(std::string_view name);
  // The client's room, without a lookup while it is a member.
  Room* room_of(Client& client) { return client.joined != nullptr ? client.joined : find_room(client.room); }
  const Room* find_room(std::string_view name) const;
  bool admitted_now(const std::optional<std::string>& device, const json& hello, std::string& refusal) const;
  void bump_summaries() { ++summary_version_; }

  // Message handlers (one file per concern).
  void handle_set(ConnId id, const json& value, double now);
  void set_file(ConnId id, const json& value);
  void set_ready(ConnId id, const json& value);
  void set_features(ConnId id, const json& value);
  void set_playlist(ConnId id, const json& value);
  void set_playlist_index(ConnId id, const json& value);
  void controller_auth(ConnId id, const json& value);
  bool operator_attempt_allowed(Client& client);
  void note_operator_guess(Client& client, bool failed);
  void handle_state(ConnId id, const json& value, double now);
  void apply_state(ConnId id, Client& client, const StateInput& state, double now);
  // room_snapshot of a room at hand (it stays in place).
  std::optional<double> snapshot_of(Room& room, double now);
  void handle_list(ConnId id) const;
  void handle_chat(ConnId id, const json& value) const;
  void handle_extension(ConnId id, const json& value, double now);
  // The count of unknown commands past the first, as the client leaves.
  void report_unknown_commands(const Client& client);
  void handle_plex_invite(ConnId id, const json& value);
  void handle_quick_connect(ConnId id, const json& value);
  void handle_upload_failed(ConnId id, const json& value);
  void handle_offer(ConnId id, const json& value);
  void handle_room_settings(ConnId id, const json& value);
  // Voice sub-commands ("voiceJoin", "voiceLeave", "voiceActivity").
  void handle_voice_command(ConnId id, std::string_view name, const json& value);
  bool voice_relay_up() const;
  std::optional<std::string> voice_seat_room(ConnId id) const;

  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  RoomConfig config_;
  std::vector<RoomEffect> effects_;
  std::optional<std::string> password_digest_;
  std::optional<JellyfinDescriptor> jellyfin_;
  std::optional<PlexDescriptor> plex_;
  std::optional<LanInfo> lan_;
  std::map<ConnId, Client> clients_;
  // Who holds each user name (names are unique among clients).
  std::unordered_map<std::string, ConnId> by_name_;
  std::map<std::string, Room, std::less<>> rooms_;
  // Hash indexes over the two maps (the maps keep the order that lists,
  // summaries and the tick's slices use); kept in step wherever a client or
  // a room is added or removed.
  std::unordered_map<ConnId, Client*> client_index_;
  std::unordered_map<std::string_view, Room*> room_index_;  // keys are the map's own keys
  std::map<std::string, RoomSettings, std::less<>> room_settings_;
  std::shared_ptr<VoiceRelay> voice_relay_;
  bool voice_on_ = true;
  std::shared_ptr<const DeviceApprovals> approvals_;
  std::uint64_t summary_version_ = 0;
  // Recent operator-password attempts per source address.
  OperatorAttempts operator_attempts_;
  // Recent Quick Connect approvals asked for by any client.
  std::deque<platform::MonoTime> quick_connect_attempts_;
};

// ---- Helpers shared by the room logic ----

// At most the first `max` Unicode characters (whole code points) of a UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t max);
// Number of Unicode characters of a UTF-8 text.
std::size_t count_chars(std::string_view text);
// True when `value`, written out, is at most kMaxStoredJsonBytes long.
bool fits_stored_json(const json& value);
// 48 lower-case hex digits from 24 strong random bytes.
std::string random_hex_id();

struct HelloFields {
  std::string username;
  std::string room;
  std::string version;
};
// The user name, room name (both trimmed) and version, or "Not enough Hello arguments".
Result<HelloFields> parse_hello(const json& hello);
std::optional<std::uint64_t> features_protocol(const json& features);
std::optional<std::uint64_t> hello_client_protocol(bool vanilla, const json& hello);
// The copy of a client's features another client is shown.
json features_for_recipient(bool recipient_has_session, const json& features);
// A JSON integer that is not negative (built in code or parsed), or nothing.
std::optional<std::uint64_t> json_unsigned(const json& value);
// Reads one item of an "offer" list.
std::optional<FileOffer> parse_file_offer(const json& item);

}  // namespace hostdesk::syncplay
