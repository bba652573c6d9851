// The relay's configuration and its seats, tokens and lobbies.

#include "syncplay/voice/voice_relay.h"

#include <fmt/format.h>

#include <algorithm>

#include "logging/log.h"
#include "platform/crypto/random.h"
#include "platform/encoding.h"
#include "syncplay/voice/voice_batch.h"

namespace hostdesk::syncplay {

namespace {
constexpr std::string_view kLog = "syncplay::voice";
}  // namespace

bool VoiceConfig::descriptor_differs(const VoiceConfig& o) const {
  // Fields left out, such as max_packet_bytes, diagnostics and activity_per_sec, can change
  // without the result being true.
  return app_id != o.app_id || max_participants != o.max_participants || max_bitrate != o.max_bitrate ||
         fec != o.fec || dtx != o.dtx;
}

VoiceRelay::VoiceRelay(const platform::Clock& clock, std::uint16_t port, VoiceConfig config)
    : clock_(clock),
      port_(port),
      config_(std::move(config)),
      packet_limit_(config_.max_packet_bytes),
      diagnostics_(config_.diagnostics),
      batch_(std::make_unique<VoiceCopyBatch>()) {}

// Logs the drops that were counted but not yet written, even those whose window is still open.
VoiceRelay::~VoiceRelay() { flush_drop_logs(true); }

void VoiceRelay::set_copy_batching(std::chrono::microseconds hold, std::uint32_t min_packets_per_sec) {
  batch_->set_policy(hold, min_packets_per_sec);
}

std::size_t VoiceRelay::held_connections() const { return batch_->held(); }

VoiceConfig VoiceRelay::config() const {
  std::lock_guard lk(lock_);
  return config_;
}

bool VoiceRelay::update_config(const VoiceConfig& config) {
  // These two are kept apart from config_ as atomics because the packet path reads them before it
  // takes lock_. Relaxed order is enough, as no other data is published through them.
  packet_limit_.store(config.max_packet_bytes, std::memory_order_relaxed);
  diagnostics_.store(config.diagnostics, std::memory_order_relaxed);
  std::lock_guard lk(lock_);
  // Compared before config_ is overwritten, or the answer would always be false.
  const bool differs = config_.descriptor_differs(config);
  config_ = config;
  return differs;
}

bool VoiceRelay::up() const {
  std::lock_guard lk(lock_);
  return up_;
}

// Seats a participant in a room and returns what the client needs to join. A seat the participant
// already has is removed first, so each participant has at most one. The new seat has no sink;
// copies reach it once a frame or an attach call sets one.
std::expected<SeatOpened, SeatRefusal> VoiceRelay::open_seat(ConnId participant, std::string room,
                                                             std::string username, std::uint64_t version,
                                                             std::optional<SeatSecrets> secrets) {
  if (version != 1) return std::unexpected(SeatRefusal::version);
  std::vector<RecipientList> retired;  // released after the lock
  VoiceSink old_sink;
  std::lock_guard lk(lock_);
  auto existing = seats_.find(participant);
  const bool replaced = existing != seats_.end();
  if (!replaced) {
    const auto in_room = rooms_.find(room);
    // The count does not include the newcomer: with a limit of 8, the ninth is refused.
    if (in_room != rooms_.end() && in_room->second.members.size() >= config_.max_participants)
      return std::unexpected(SeatRefusal::full);
  } else {
    // Copied, because erasing the seat below destroys the original string.
    const std::string old_room = existing->second.room;
    // Freed before the token check below, so a participant who reopens with the same secrets can
    // keep the same token.
    tokens_.erase(existing->second.token);
    old_sink = std::move(existing->second.sink);
    seats_.erase(existing);
    // An emptied room loses its lobby, except when the participant is coming straight back to it:
    // then the lobby id and secret stay the same.
    if (drop_member(old_room, participant, retired) && old_room != room) lobbies_.erase(old_room);
  }

  VoiceSeat seat;
  seat.participant = participant;
  seat.room = room;
  seat.username = std::move(username);
  // Token and key are taken over together or not at all. A token that is 0 or already in use makes
  // both fresh.
  if (secrets && secrets->token != 0 && !tokens_.contains(secrets->token)) {
    seat.token = secrets->token;
    seat.key = secrets->key;
  } else {
    do {
      // Zero is never issued, because parse_yv1_header refuses it.
      seat.token = platform::crypto::random_u64();
    } while (seat.token == 0 || tokens_.contains(seat.token));
    platform::crypto::random_fill(seat.key);
  }
  seat.cipher = std::make_shared<SeatCipher>(seat.key);
  tokens_[seat.token] = participant;

  // The first seat of a room creates the lobby, and later seats get the same id and secret.
  auto lobby = lobbies_.find(room);
  if (lobby == lobbies_.end()) {
    VoiceLobby l;
    l.lobby_id = std::to_string(platform::crypto::random_u64());
    l.lobby_secret = platform::hex_encode(platform::crypto::random_bytes(16));
    lobby = lobbies_.emplace(room, std::move(l)).first;
  }

  // Filled before the seat is moved into seats_, since it copies from it.
  SeatOpened out;
  out.participant = participant;
  out.username = seat.username;
  out.room = room;
  out.token = seat.token;
  out.key = seat.key;
  out.app_id = config_.app_id;
  out.lobby_id = lobby->second.lobby_id;
  out.lobby_secret = lobby->second.lobby_secret;
  out.port = port_;
  out.replaced = replaced;
  seats_.emplace(participant, std::move(seat));
  // Must follow the emplace: it rebuilds the recipient list, which looks up every member in seats_
  // and throws if one is missing.
  add_member(room, participant, retired);
  return out;
}

std::optional<std::string> VoiceRelay::seat_room(ConnId participant) const {
  std::lock_guard lk(lock_);
  auto it = seats_.find(participant);
  if (it == seats_.end()) return std::nullopt;
  return it->second.room;
}

bool VoiceRelay::remove_seat(ConnId participant) {
  VoiceSink old;  // released after the lock
  std::vector<RecipientList> retired;
  std::lock_guard lk(lock_);
  auto it = seats_.find(participant);
  if (it == seats_.end()) return false;
  const std::string room = it->second.room;
  tokens_.erase(it->second.token);
  old = std::move(it->second.sink);
  seats_.erase(it);
  // The lobby goes with the last member, so a room opened again later gets a new id and secret.
  if (drop_member(room, participant, retired)) lobbies_.erase(room);
  return true;
}

std::optional<ActivityChange> VoiceRelay::note_activity(ConnId participant, bool speaking,
                                                        std::uint64_t now_ms) {
  std::lock_guard lk(lock_);
  auto it = seats_.find(participant);
  if (it == seats_.end()) return std::nullopt;
  VoiceSeat& seat = it->second;
  // Keeps the times of the last second. With 100 and 500 stored and now_ms 1100, the first is 1000
  // old and goes, while 500 stays.
  while (!seat.activity_times.empty()) {
    const std::uint64_t front = seat.activity_times.front();
    // A time that ran backwards gives age 0 instead of a huge unsigned difference that would empty
    // the list.
    const std::uint64_t age = now_ms >= front ? now_ms - front : 0;
    if (age < 1000) break;
    seat.activity_times.pop_front();
  }
  // Over the limit the report is ignored entirely, so seat.speaking keeps its old value.
  if (seat.activity_times.size() >= config_.activity_per_sec) return std::nullopt;
  // Recorded before the comparison, so repeats that change nothing use up the limit as well.
  seat.activity_times.push_back(now_ms);
  if (speaking == seat.speaking) return std::nullopt;
  seat.speaking = speaking;
  return ActivityChange{seat.room, seat.participant, seat.username, speaking};
}

std::vector<ConnId> VoiceRelay::close_all_seats() {
  std::map<ConnId, VoiceSeat> gone;
  std::map<std::string, VoiceRoomSeats, std::less<>> gone_rooms;
  std::vector<ConnId> ids;
  {
    std::lock_guard lk(lock_);
    // Swapped out so that the seats, their sinks and the recipient lists are destroyed after lock_
    // is released. The ids come out in ascending order, as the map is sorted.
    gone.swap(seats_);
    gone_rooms.swap(rooms_);
    tokens_.clear();
    lobbies_.clear();
  }
  ids.reserve(gone.size());
  for (const auto& [id, seat] : gone) ids.push_back(id);
  return ids;
}

std::vector<ConnId> VoiceRelay::members_of_room(std::string_view room) const {
  std::lock_guard lk(lock_);
  auto r = rooms_.find(room);
  return r == rooms_.end() ? std::vector<ConnId>{} : r->second.members;
}

nlohmann::json VoiceRelay::peer_entries(std::string_view room) const {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard lk(lock_);
  auto r = rooms_.find(room);
  if (r == rooms_.end()) return out;
  for (const ConnId id : r->second.members) {
    // Relies on each id in members having a seat; at() would throw otherwise.
    const VoiceSeat& seat = seats_.at(id);
    out.push_back(
        {{"participantId", participant_text(id)}, {"speaking", seat.speaking}, {"username", seat.username}});
  }
  return out;
}

std::map<std::string, std::uint64_t> VoiceRelay::seats_per_room() const {
  std::map<std::string, std::uint64_t> out;
  std::lock_guard lk(lock_);
  for (const auto& [room, seats] : rooms_) out.emplace(room, seats.members.size());
  return out;
}

// ---- Room index ----

void VoiceRelay::add_member(const std::string& room, ConnId participant,
                            std::vector<RecipientList>& retired) {
  auto& members = rooms_[room].members;
  // Keeps the members sorted: adding 5 to 2, 7 gives 2, 5, 7. The operator[] above creates the
  // room for its first member.
  members.insert(std::lower_bound(members.begin(), members.end(), participant), participant);
  refresh_room(room, retired);
}

// True means that the room has no members left and is gone from rooms_, which tells the caller
// that its lobby may go too. The caller holds lock_.
bool VoiceRelay::drop_member(std::string_view room, ConnId participant, std::vector<RecipientList>& retired) {
  auto r = rooms_.find(room);
  if (r == rooms_.end()) return true;
  auto& members = r->second.members;
  members.erase(std::remove(members.begin(), members.end(), participant), members.end());
  if (members.empty()) {
    // Handed to the caller's vector so that the list is not freed under lock_.
    retired.push_back(std::move(r->second.recipients));
    rooms_.erase(r);
    return true;
  }
  refresh_room(room, retired);
  return false;
}

// Builds a new recipient list and swaps it in, so packets being forwarded finish on the one they
// already hold. It has to run after every change to the room's members or to a member's sink, or
// copies would follow the old state. The caller holds lock_ and lets `retired` outlive it.
void VoiceRelay::refresh_room(std::string_view room, std::vector<RecipientList>& retired) {
  auto r = rooms_.find(room);
  if (r == rooms_.end()) return;
  auto list = std::make_shared<std::vector<Recipient>>();
  list->reserve(r->second.members.size());
  for (const ConnId id : r->second.members) {
    const VoiceSeat& seat = seats_.at(id);
    list->push_back(Recipient{id, seat.token, seat.cipher, seat.sink});
  }
  retired.push_back(std::exchange(r->second.recipients, std::move(list)));
}

bool VoiceRelay::has_token(std::uint64_t token) const {
  std::lock_guard lk(lock_);
  return tokens_.contains(token);
}

// The first number is 0 for no seat or no sink, 1 for a Syncplay connection and 2 for a legacy
// socket, whose attachment number is the second.
std::pair<int, std::uint64_t> VoiceRelay::sink_of(ConnId participant) const {
  std::lock_guard lk(lock_);
  auto it = seats_.find(participant);
  if (it == seats_.end()) return {0, 0};
  if (const auto* l = std::get_if<LegacySink>(&it->second.sink)) return {2, l->attachment};
  return {std::holds_alternative<std::monostate>(it->second.sink) ? 0 : 1, 0};
}

void VoiceRelay::set_enabled(VoiceSwitch& sw, bool on) {
  std::uint16_t port = 0;
  {
    std::lock_guard lk(sw.mutex);
    // Setting the current state again writes no log line.
    if (sw.on == on) return;
    sw.on = on;
    // Copied so that the line is written without the switch's mutex.
    port = sw.port;
  }
  if (on) {
    log::info(kLog, fmt::format("voice relay enabled on Syncplay port {} (no extra port to open)", port),
              {{"port", port}});
  } else {
    log::info(
        kLog,
        fmt::format(
            "voice relay disabled on Syncplay port {}; clients are told \"voice disabled on this server\"",
            port),
        {{"port", port}});
  }
}

std::string participant_text(ConnId id) {
  // Appended rather than "c" + ...: g++ 12 warns falsely (-Wrestrict) on that form at -O2.
  std::string out = "c";
  out += std::to_string(id);
  return out;
}

// Padded to 16 hex digits, so 255 becomes 00000000000000ff.
std::string token_text(std::uint64_t token) { return fmt::format("{:016x}", token); }

// The result contains the seat's key, in base64, and the lobby secret, so it should go only to the
// participant it seats.
nlohmann::json voice_joined_json(const SeatOpened& s) {
  return nlohmann::json{{"appId", s.app_id},
                        {"channels", 1},
                        {"clockRate", 48000},
                        {"codec", "opus"},
                        {"key", platform::base64_encode(platform::ByteView(s.key.data(), s.key.size()))},
                        {"lobbyId", s.lobby_id},
                        {"lobbySecret", s.lobby_secret},
                        {"mux", "syncplay"},
                        {"participantId", participant_text(s.participant)},
                        {"port", s.port},
                        {"provider", "discord-lobby"},
                        {"ptime", 20},
                        {"room", s.room},
                        {"token", token_text(s.token)},
                        {"transport", "yv1"},
                        {"username", s.username},
                        {"version", 1},
                        {"wsPath", "/corvanith/voice"}};
}

}  // namespace hostdesk::syncplay
