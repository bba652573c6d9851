#pragma once
// VoiceRelay: the voice seats of one running Syncplay server and the packet
// path that opens each member's "yv1" packets and reseals a copy for every
// other voice member of the same room.
//
// Locking: one short mutex (`lock_`) over the configuration, seats, tokens,
// lobbies and the attachment counter; the packet limit and the diagnostics
// switch are atomics. Lock order: RoomServer, then the relay; a relay slot,
// then the relay. Opening and every check run under the lock so one packet
// sees one consistent seat; sealing and delivery run after it is released,
// on the task that received the packet (a seat's seal lock is taken then,
// alone). No log line carries packet bytes, tokens or keys.
//
// Drop lines (WARN, only while diagnostics is on) are limited to one per
// connection or legacy socket per second; each carries in `dropped` how many
// frames that source lost since its previous line.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/crypto/aes_gcm_key.h"
#include "platform/runtime/sync.h"
#include "syncplay/room/room_types.h"
#include "syncplay/server/outbound.h"
#include "syncplay/voice/voice_packet.h"

namespace hostdesk::syncplay {

struct VoiceSlot;
class VoiceCopyBatch;

inline constexpr std::size_t kVoiceKeyBytes = 32;
using VoiceKey = std::array<std::uint8_t, kVoiceKeyBytes>;

// Frames a legacy voice socket may have waiting for its writer; beyond this
// the oldest are dropped (as on a Syncplay connection).
inline constexpr std::size_t kMaxLegacyVoiceBacklog = kMaxPendingVoiceFrames;
// At most one drop line per source within this window.
inline constexpr std::chrono::seconds kVoiceDropLogWindow{1};
// Sources tracked for drop lines on the Syncplay road; past this the
// overflow shares one entry.
inline constexpr std::size_t kMaxVoiceDropSources = 4096;

// Limits of the relay as the orchestrator writes them from the settings.
struct VoiceConfig {
  std::string app_id;
  std::uint32_t max_participants = 8;     // 1..32
  std::uint32_t max_packet_bytes = 1200;  // 56..1200
  std::uint32_t activity_per_sec = 5;     // 1..30
  std::uint32_t max_bitrate = 32000;      // 6000..128000
  bool diagnostics = true;
  bool fec = true;
  bool dtx = true;
  bool operator==(const VoiceConfig&) const = default;
  // True when something the clients' voice descriptor shows differs.
  bool descriptor_differs(const VoiceConfig& other) const;
};

// Limits one source's drop lines to one per window. The drops counted
// while a window is open are logged when it ends, by a timer of the source's
// own connection (window_end() says when), so the last count of a burst
// shows within a second.
class DropLog {
 public:
  // The count to log with this drop (it included), or nothing while the
  // window of the previous line is still open (the drop is counted).
  std::optional<std::uint64_t> note(platform::MonoTime now, std::string_view reason);
  // Drops counted but not logged yet, reset to 0; `reason` gets the last one.
  std::uint64_t take_pending(std::string_view& reason);
  // The same when the window has ended, which then starts a new one at `now`
  // (a line was just written); 0 while the window is still open.
  std::uint64_t take_ended(platform::MonoTime now, std::string_view& reason);
  bool window_over(platform::MonoTime now) const {
    return !started_ || now - window_start_ >= kVoiceDropLogWindow;
  }
  platform::MonoTime window_end() const { return window_start_ + kVoiceDropLogWindow; }

 private:
  bool started_ = false;
  platform::MonoTime window_start_{};
  std::uint64_t pending_ = 0;
  std::string_view last_reason_;
};

// A Syncplay connection as a seat's sink.
struct ConnectionSink {
  explicit ConnectionSink(OutboundSender s) : sender(std::move(s)) {}
  OutboundSender sender;
  std::atomic<bool> closed_reported{false};
};

// The writer queue of one legacy voice socket: bounded, the oldest frame
// dropped first. Pushed from any thread; one writer task waits on it.
class LegacyVoiceQueue {
 public:
  // False when the queue is closed (the writer ended); never waits.
  bool push(std::shared_ptr<const std::string> packet);
  // The next packet, or nothing once closed and drained (the writer ends).
  platform::Task<std::optional<std::shared_ptr<const std::string>>> pop();
  // Ends the queue: later pushes fail, waiting packets are discarded.
  void close();
  bool closed() const;
  std::size_t size() const;
  // Packets dropped at the bound so far.
  std::uint64_t dropped() const;
  // Rate-limits the relay's "failed to deliver" line for this socket.
  DropLog& delivery_log() { return delivery_log_; }
  std::mutex& delivery_log_mutex() { return delivery_log_mutex_; }

 private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> packets_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  platform::Notify ready_;
  std::mutex delivery_log_mutex_;
  DropLog delivery_log_;
};

struct LegacySink {
  std::shared_ptr<LegacyVoiceQueue> queue;
  std::uint64_t attachment = 0;
};

// Where copies for a seat go: nowhere, a Syncplay connection, a legacy socket.
using VoiceSink = std::variant<std::monostate, std::shared_ptr<ConnectionSink>, LegacySink>;

// A seat's key set up once for the packet path (see aes_gcm_key.h). The
// relay opens the seat's own packets with `opener` under its lock; copies for
// the seat are sealed with `sealer` after that lock is let go, by whichever
// sender's task forwards them, so `sealer` has a small lock of its own.
struct SeatCipher {
  explicit SeatCipher(const VoiceKey& key) : opener(key), sealer(key) {}
  platform::crypto::AesGcmKey opener;
  std::mutex seal_mutex;
  platform::crypto::AesGcmKey sealer;
};

struct VoiceSeat {
  VoiceSink sink;
  std::shared_ptr<SeatCipher> cipher;
  std::string room;
  std::string username;
  std::deque<std::uint64_t> activity_times;  // wall-clock milliseconds
  ConnId participant = 0;
  std::uint64_t token = 0;
  VoiceKey key{};
  ReplayWindow replay;
  bool speaking = false;
};

struct VoiceLobby {
  std::string lobby_id;      // decimal digits of a random u64
  std::string lobby_secret;  // 32 lower-case hex digits
};

// The road a packet came by.
struct FrameSource {
  // The Syncplay connection of this participant.
  static FrameSource connection(ConnId conn) {
    FrameSource s;
    s.conn = conn;
    return s;
  }
  // A legacy socket with its writer queue, current attachment and limiter.
  static FrameSource legacy_socket(std::shared_ptr<LegacyVoiceQueue> queue,
                                   std::optional<std::uint64_t> attachment, DropLog* drops) {
    FrameSource s;
    s.legacy = std::move(queue);
    s.attachment = attachment;
    s.drops = drops;
    return s;
  }

  // Set for the legacy road; empty for the Syncplay road.
  std::shared_ptr<LegacyVoiceQueue> legacy;
  std::optional<std::uint64_t> attachment;
  // The source's drop-line limiter (null: the relay's entry for `conn`).
  DropLog* drops = nullptr;
  ConnId conn = 0;
  // When set, a drop that was counted but not logged sets it to the time its
  // count should be logged (the source then arms its timer).
  std::optional<platform::MonoTime>* flush_at = nullptr;
};

struct Recipient {
  ConnId participant = 0;
  std::uint64_t token = 0;
  std::shared_ptr<SeatCipher> cipher;
  VoiceSink sink;
};
// Every seat of one room as recipients, in seat order. Shared and never
// changed once built: a packet takes a reference under the relay lock and
// delivers after it, while a seat change builds a new list.
using RecipientList = std::shared_ptr<const std::vector<Recipient>>;

// The seats of one room, kept beside the seats map so that a packet finds
// its recipients without walking every seat of the server.
struct VoiceRoomSeats {
  std::vector<ConnId> members;  // ascending, the seats map's order
  RecipientList recipients;     // rebuilt whenever a member or its sink changes
};

// What a successful open_seat hands to the join answer.
struct SeatOpened {
  ConnId participant = 0;
  std::string username;
  std::string room;
  std::uint64_t token = 0;
  VoiceKey key{};
  std::string app_id;
  std::string lobby_id;
  std::string lobby_secret;
  std::uint16_t port = 0;
  bool replaced = false;
};
enum class SeatRefusal { version, full };

// Fixed secrets for a new seat (fixtures); normally drawn at random.
struct SeatSecrets {
  std::uint64_t token = 0;
  VoiceKey key{};
};

struct ActivityChange {
  std::string room;
  ConnId participant = 0;
  std::string username;
  bool speaking = false;
};

// The server's record of whether its relay is switched on (logged on change).
struct VoiceSwitch {
  explicit VoiceSwitch(std::uint16_t p) : port(p) {}
  std::mutex mutex;
  bool on = false;
  std::uint16_t port = 0;
};

class VoiceRelay {
 public:
  VoiceRelay(const platform::Clock& clock, std::uint16_t port, VoiceConfig config);
  ~VoiceRelay();
  VoiceRelay(const VoiceRelay&) = delete;
  VoiceRelay& operator=(const VoiceRelay&) = delete;

  // ---- Configuration ----

  VoiceConfig config() const;
  // Replaces the configuration (and the two atomics); true when the
  // descriptor the clients see changed.
  bool update_config(const VoiceConfig& config);
  std::size_t packet_limit() const { return packet_limit_.load(std::memory_order_relaxed); }
  bool diagnostics() const { return diagnostics_.load(std::memory_order_relaxed); }
  bool up() const;
  std::uint16_t port() const { return port_; }
  const platform::Clock& clock() const { return clock_; }

  // ---- Seats (the room side calls these with the RoomServer lock held) ----

  std::expected<SeatOpened, SeatRefusal> open_seat(ConnId participant, std::string room, std::string username,
                                                   std::uint64_t version,
                                                   std::optional<SeatSecrets> secrets = std::nullopt);
  std::optional<std::string> seat_room(ConnId participant) const;
  // True when a seat existed; removes the room's lobby with its last seat.
  bool remove_seat(ConnId participant);
  // The speaking change to announce, or nothing (no seat, over the rate,
  // same value). `now_ms` is wall-clock milliseconds.
  std::optional<ActivityChange> note_activity(ConnId participant, bool speaking, std::uint64_t now_ms);
  // Clears seats, tokens and lobbies; the participants that had a seat, ascending.
  std::vector<ConnId> close_all_seats();
  // Participant ids of the room's seats, in seat order.
  std::vector<ConnId> members_of_room(std::string_view room) const;
  // {"participantId","speaking","username"} of each seat of the room, in seat order.
  nlohmann::json peer_entries(std::string_view room) const;
  std::map<std::string, std::uint64_t> seats_per_room() const;
  bool has_token(std::uint64_t token) const;
  // Where the seat's copies go now (status and tests): 0 none, 1 its
  // Syncplay connection, 2 a legacy socket (with its attachment id).
  std::pair<int, std::uint64_t> sink_of(ConnId participant) const;

  // ---- Packets ----

  // A voice frame from a logged-in Syncplay connection. Returns when the
  // drops it counted without a line should be logged (flush_connection_drops
  // then), or nothing.
  static std::optional<platform::MonoTime> ingest_frame(VoiceSlot& slot, ConnId participant,
                                                        const OutboundSender& sender, std::string packet);
  // Logs the drops counted for this connection once their window has ended.
  void flush_connection_drops(ConnId conn);
  // Makes the connection the seat's sink unless it already is one.
  void attach_connection(ConnId participant, std::shared_ptr<ConnectionSink> sink);
  // Checks and forwards one packet; on the legacy road the attachment now in
  // force for that socket (none when dropped; always none on the Syncplay road).
  std::optional<std::uint64_t> validate_and_forward(std::string_view packet, const FrameSource& source);
  // The legacy socket with this attachment closed: its seat keeps no sink.
  void detach_legacy(std::uint64_t token, std::uint64_t attachment);
  // A WARN drop line through the source's limiter (only while diagnostics is on).
  void log_drop(std::string_view reason, const FrameSource& source);

  // Records the server's relay switch; logs the INFO line when it changes.
  static void set_enabled(VoiceSwitch& sw, bool on);

  // When copies for Syncplay connections are held to share sends
  // (voice_batch.h): a connection's write waits `hold` after its first copy
  // while the relay forwards at least `min_packets_per_sec` packets. Tests
  // set 0 to hold at any rate.
  void set_copy_batching(std::chrono::microseconds hold, std::uint32_t min_packets_per_sec);
  // Connections whose write is held now.
  std::size_t held_connections() const;

 private:
  // The room's recipient list (every member, the sender included: the
  // forwarding loop skips it), without copying it.
  RecipientList prune_recipients(std::string_view room) const;
  // Room index upkeep, under the lock. Replaced lists go to `retired`, which
  // the caller destroys after the lock: a list may hold a connection's last
  // sender, whose release wakes that connection's writer.
  void add_member(const std::string& room, ConnId participant, std::vector<RecipientList>& retired);
  // True when the room has no seat left (its entry is then gone).
  bool drop_member(std::string_view room, ConnId participant, std::vector<RecipientList>& retired);
  void refresh_room(std::string_view room, std::vector<RecipientList>& retired);
  void note_drop_on_connection(std::string_view reason, ConnId conn,
                               std::optional<platform::MonoTime>* flush_at);
  void flush_drop_logs(bool all);

  const platform::Clock& clock_;
  const std::uint16_t port_;
  mutable std::mutex lock_;
  VoiceConfig config_;
  std::map<ConnId, VoiceSeat> seats_;
  std::map<std::string, VoiceRoomSeats, std::less<>> rooms_;
  std::unordered_map<std::uint64_t, ConnId> tokens_;
  std::map<std::string, VoiceLobby, std::less<>> lobbies_;
  std::uint64_t next_attachment_ = 1;
  bool up_ = true;
  std::atomic<std::size_t> packet_limit_;
  std::atomic<bool> diagnostics_;

  // Drop-line limiters of the Syncplay road, per connection (own lock).
  std::mutex drops_mutex_;
  std::unordered_map<ConnId, DropLog> drops_;
  platform::MonoTime last_drop_sweep_{};

  // Last, so that it goes first: held copies are queued before the rest ends.
  std::unique_ptr<VoiceCopyBatch> batch_;
};

// The join answer ("voiceJoined").
nlohmann::json voice_joined_json(const SeatOpened& seat);
// "c" followed by the decimal id.
std::string participant_text(ConnId id);
// 16 lower-case hex digits.
std::string token_text(std::uint64_t token);
// Queues one copy on a Syncplay connection (logs the first failure once).
void deliver_on_connection(ConnectionSink& sink, std::shared_ptr<const std::string> copy,
                           platform::MonoTime now);

}  // namespace hostdesk::syncplay

namespace hostdesk::syncplay {
class RoomServer;
// "voicePeers" to every voice member of the room (RoomServer lock held).
void broadcast_voice_peers(const RoomServer& rs, std::string_view room);
}  // namespace hostdesk::syncplay
