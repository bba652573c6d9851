// The relay's packet path: frames from Syncplay connections and legacy
// sockets are checked, opened, and resealed for the other seats of the room.

#include <array>

#include "logging/log.h"
#include "platform/crypto/random.h"
#include "syncplay/server/server.h"
#include "syncplay/voice/voice_batch.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {

namespace {

// Used as the log component for the lines the relay writes from this path.
constexpr std::string_view kLog = "syncplay::voice";

constexpr std::string_view kTooLarge = "voice relay dropped a frame: larger than the packet limit";
constexpr std::string_view kNotYv1OnConnection =
    "voice relay dropped a frame on the Syncplay connection: not a yv1 packet";
constexpr std::string_view kForeignToken =
    "voice relay dropped a frame: its token does not belong to this Syncplay connection";
constexpr std::string_view kNotYv1 = "voice relay dropped a frame: not a yv1 packet";
constexpr std::string_view kUnknownSeat = "voice relay dropped a frame: unknown seat";
constexpr std::string_view kDisagree = "voice relay dropped a frame: seat and token disagree";
constexpr std::string_view kAuthFailed = "voice relay dropped a frame: authentication failed";
constexpr std::string_view kRejected = "voice relay dropped a frame: rejected plaintext or sender";
constexpr std::string_view kReplayed = "voice relay dropped a frame: replayed or old sequence";

constexpr std::string_view kNoRelay =
    "voice relay received a frame but voice is disabled (voice disabled on this server)";
constexpr std::string_view kSealFailed = "voice relay failed to seal a frame for another seat";
constexpr std::string_view kLegacyClosed =
    "voice relay failed to deliver a frame on the legacy voice WebSocket";
constexpr std::string_view kConnectionClosed =
    "voice relay failed to deliver a frame: the Syncplay connection is closed";

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Copy nonces from the strong random source, drawn a block at a time: one
// draw per packet cost about as much as sealing every copy of it. Each byte
// is handed out once. Nonces travel in the clear, so the block needs no
// wiping; it is per thread, so it needs no lock.
class NonceBlock {
 public:
  void take(std::span<std::uint8_t> out) {
    // A tail too short for the request is thrown away, never joined to new bytes. With 12-byte
    // nonces a block gives 341 of them and leaves 4 bytes unused. A request must not be larger
    // than the block.
    if (bytes_.size() - used_ < out.size()) {
      platform::crypto::random_fill(bytes_);
      used_ = 0;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
  }

 private:
  std::array<std::uint8_t, 4096> bytes_{};
  // Starts as used up, so the first take on a thread fills the block and the initial zeros are
  // never handed out.
  std::size_t used_ = bytes_.size();
};

}  // namespace

// ---- DropLog ----

std::optional<std::uint64_t> DropLog::note(platform::MonoTime now, std::string_view reason) {
  // The first drop after a window has ended is reported at once and starts the next window. Its
  // count includes the drops that were only counted before it: 4 pending give 5.
  if (window_over(now)) {
    const std::uint64_t count = pending_ + 1;
    pending_ = 0;
    started_ = true;
    window_start_ = now;
    return count;
  }
  ++pending_;
  // Only the latest reason is kept, so a line for counted drops names the last one even when their
  // reasons differed.
  last_reason_ = reason;
  return std::nullopt;
}

std::uint64_t DropLog::take_pending(std::string_view& reason) {
  reason = last_reason_;
  return std::exchange(pending_, 0);
}

std::uint64_t DropLog::take_ended(platform::MonoTime now, std::string_view& reason) {
  if (pending_ == 0 || !window_over(now)) return 0;
  // Reporting the tail counts as a line, so the window starts again here; a drop right after it is
  // counted, not logged.
  window_start_ = now;
  return take_pending(reason);
}

// ---- LegacyVoiceQueue ----

bool LegacyVoiceQueue::push(std::shared_ptr<const std::string> packet) {
  {
    std::lock_guard lk(mutex_);
    if (closed_) return false;
    packets_.push_back(std::move(packet));
    // The new packet is added first and the oldest goes, so a slow socket loses stale audio and
    // push still returns true. False means only that the queue is closed.
    while (packets_.size() > kMaxLegacyVoiceBacklog) {
      packets_.pop_front();
      ++dropped_;
    }
  }
  ready_.notify();
  return true;
}

platform::Task<std::optional<std::shared_ptr<const std::string>>> LegacyVoiceQueue::pop() {
  // State is checked again after every wake, since a wake does not promise a packet. The lock ends
  // with the inner block and is not held across the co_await.
  for (;;) {
    {
      std::lock_guard lk(mutex_);
      if (closed_) co_return std::nullopt;
      if (!packets_.empty()) {
        auto p = std::move(packets_.front());
        packets_.pop_front();
        co_return p;
      }
    }
    co_await ready_.wait();
  }
}

void LegacyVoiceQueue::close() {
  {
    std::lock_guard lk(mutex_);
    closed_ = true;
    // What was queued is discarded, and the notify below lets a waiting pop see closed_ and return
    // nothing.
    packets_.clear();
  }
  ready_.notify();
}

bool LegacyVoiceQueue::closed() const {
  std::lock_guard lk(mutex_);
  return closed_;
}

std::size_t LegacyVoiceQueue::size() const {
  std::lock_guard lk(mutex_);
  return packets_.size();
}

std::uint64_t LegacyVoiceQueue::dropped() const {
  std::lock_guard lk(mutex_);
  return dropped_;
}

// ---- Drop lines ----

void VoiceRelay::log_drop(std::string_view reason, const FrameSource& source) {
  if (!diagnostics()) return;
  // A source without its own DropLog is counted by connection in drops_.
  if (source.drops == nullptr) {
    note_drop_on_connection(reason, source.conn, source.flush_at);
    return;
  }
  // One line per window: a drop that is only counted sets flush_at to the window's end, the time
  // from which the count can be logged.
  if (auto n = source.drops->note(clock_.now_mono(), reason)) {
    log::warn(kLog, reason, {{"dropped", *n}});
  } else if (source.flush_at != nullptr) {
    *source.flush_at = source.drops->window_end();
  }
}

void VoiceRelay::flush_connection_drops(ConnId conn) {
  std::string_view reason;
  std::uint64_t n = 0;
  {
    std::lock_guard lk(drops_mutex_);
    auto it = drops_.find(conn);
    // Gives 0 while the window is still open or when nothing is pending, and then no line is
    // written. The entry itself stays in drops_; the sweeps remove it.
    if (it != drops_.end()) n = it->second.take_ended(clock_.now_mono(), reason);
  }
  if (n != 0) log::warn(kLog, reason, {{"connection", conn}, {"dropped", n}});
}

void VoiceRelay::note_drop_on_connection(std::string_view reason, ConnId conn,
                                         std::optional<platform::MonoTime>* flush_at) {
  const auto now = clock_.now_mono();
  // Collected under drops_mutex_ and logged after it is released, so writing log lines does not
  // hold up other threads that report drops.
  std::vector<std::pair<std::string_view, std::uint64_t>> tails;
  std::optional<std::uint64_t> count;
  {
    std::lock_guard lk(drops_mutex_);
    // At most once per window, a drop on one connection also clears out the entries of others
    // whose window has ended, which keeps the map from filling with connections that went quiet.
    if (now - last_drop_sweep_ >= kVoiceDropLogWindow) {
      last_drop_sweep_ = now;
      for (auto it = drops_.begin(); it != drops_.end();) {
        // This connection's own entry is left alone, because note() below adds its pending count
        // to the line it returns.
        if (it->first == conn || !it->second.window_over(now)) {
          ++it;
          continue;
        }
        std::string_view last;
        if (const auto n = it->second.take_pending(last)) tails.emplace_back(last, n);
        it = drops_.erase(it);
      }
    }
    ConnId key = conn;
    // Past the limit, connections without an entry share key 0, so the map holds at most one entry
    // more than kMaxVoiceDropSources.
    if (!drops_.contains(key) && drops_.size() >= kMaxVoiceDropSources) key = 0;  // shared overflow entry
    DropLog& entry = drops_[key];
    count = entry.note(now, reason);
    // The shared entry has no connection of its own: the sweeps log it.
    if (!count && key != 0 && flush_at != nullptr) *flush_at = entry.window_end();
  }
  for (const auto& [text, n] : tails) log::warn(kLog, text, {{"dropped", n}});
  if (count) log::warn(kLog, reason, {{"connection", conn}, {"dropped", *count}});
}

void VoiceRelay::flush_drop_logs(bool all) {
  std::vector<std::pair<std::string_view, std::uint64_t>> tails;
  {
    std::lock_guard lk(drops_mutex_);
    const auto now = clock_.now_mono();
    for (auto it = drops_.begin(); it != drops_.end();) {
      // With `all` the open windows are written out too, which the destructor uses so that the
      // last counts are not lost.
      if (!all && !it->second.window_over(now)) {
        ++it;
        continue;
      }
      std::string_view last;
      if (const auto n = it->second.take_pending(last)) tails.emplace_back(last, n);
      it = drops_.erase(it);
    }
  }
  for (const auto& [text, n] : tails) log::warn(kLog, text, {{"dropped", n}});
}

// ---- Sinks ----

void deliver_on_connection(ConnectionSink& sink, std::shared_ptr<const std::string> copy,
                           platform::MonoTime now) {
  OutFrame f;
  f.kind = OutFrame::Kind::voice;
  f.bytes = std::move(copy);
  f.queued_at = now;
  if (sink.sender.push(std::move(f))) return;
  // The flag lives in the sink, so a closed connection gives one error line rather than one for
  // each copy sent to it.
  if (!sink.closed_reported.exchange(true)) log::error(kLog, kConnectionClosed);
}

void VoiceRelay::attach_connection(ConnId participant, std::shared_ptr<ConnectionSink> sink) {
  VoiceSink old;  // released after the lock
  // Declared before the guard like `old`, so the replaced recipient list is also released once
  // lock_ is free.
  std::vector<RecipientList> retired;
  std::lock_guard lk(lock_);
  auto it = seats_.find(participant);
  // Does nothing without a seat, and keeps a connection sink that is already there.
  if (it == seats_.end() || std::holds_alternative<std::shared_ptr<ConnectionSink>>(it->second.sink)) return;
  old = std::exchange(it->second.sink, std::move(sink));
  refresh_room(it->second.room, retired);
}

void VoiceRelay::detach_legacy(std::uint64_t token, std::uint64_t attachment) {
  VoiceSink old;
  std::vector<RecipientList> retired;
  std::lock_guard lk(lock_);
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return;
  auto s = seats_.find(t->second);
  if (s == seats_.end()) return;
  // The attachment number tells sockets apart. If socket 5 ends after socket 6 took over the seat,
  // the numbers differ and the sink of 6 stays.
  if (const auto* legacy = std::get_if<LegacySink>(&s->second.sink);
      legacy && legacy->attachment == attachment) {
    old = std::exchange(s->second.sink, std::monostate{});
    refresh_room(s->second.room, retired);
  }
}

// ---- Packets ----

std::optional<platform::MonoTime> VoiceRelay::ingest_frame(VoiceSlot& slot, ConnId participant,
                                                           const OutboundSender& sender, std::string packet) {
  // The shared pointer is copied under the slot's mutex, so the relay lives until this call ends
  // even if the slot is cleared meanwhile.
  std::shared_ptr<VoiceRelay> relay;
  {
    std::lock_guard lk(slot.mutex);
    relay = slot.relay;
  }
  if (!relay) {
    log::error(kLog, kNoRelay);
    return std::nullopt;
  }
  // log_drop fills this when it counts a drop without logging it. The caller gets it back as the
  // time when flush_connection_drops has something to write.
  std::optional<platform::MonoTime> flush_at;
  auto source = FrameSource::connection(participant);
  source.flush_at = &flush_at;
  const bool too_large = packet.size() > relay->packet_limit();
  const auto token = too_large ? std::nullopt : parse_yv1_header(packet);
  // One hold of the relay lock for the attachment and the token check.
  bool own = false;
  {
    VoiceSink old;
    std::vector<RecipientList> retired;
    std::lock_guard lk(relay->lock_);
    // Attach first: any frame on the connection moves the seat's copies here.
    auto it = relay->seats_.find(participant);
    if (it != relay->seats_.end() &&
        !std::holds_alternative<std::shared_ptr<ConnectionSink>>(it->second.sink)) {
      old = std::exchange(it->second.sink, std::make_shared<ConnectionSink>(sender));
      relay->refresh_room(it->second.room, retired);
    }
    if (token) {
      auto t = relay->tokens_.find(*token);
      // A token counts only on the connection of the participant it was issued to, even if it is
      // valid for another seat.
      own = t != relay->tokens_.end() && t->second == participant;
    }
  }
  if (too_large) {
    relay->log_drop(kTooLarge, source);
  } else if (!token) {
    relay->log_drop(kNotYv1OnConnection, source);
  } else if (!own) {
    relay->log_drop(kForeignToken, source);
  } else {
    // validate_and_forward takes lock_ itself, so this has to come after the block above has
    // released it.
    relay->validate_and_forward(packet, source);
  }
  return flush_at;
}

// Despite its name this only looks up the room's list and removes nothing. The caller holds lock_,
// but may read the result after releasing it, because refresh_room replaces the list instead of
// changing it. Null when the room has no seats.
RecipientList VoiceRelay::prune_recipients(std::string_view room) const {
  auto r = rooms_.find(room);
  return r == rooms_.end() ? nullptr : r->second.recipients;
}

// Checks and opens one packet under lock_, then seals and queues the copies with the lock
// released. Returns the attachment number for an accepted packet of a legacy socket; a dropped
// packet or one from a connection gives nothing.
std::optional<std::uint64_t> VoiceRelay::validate_and_forward(std::string_view packet,
                                                              const FrameSource& source) {
  const bool diagnostics_on = diagnostics();
  auto drop = [&](std::string_view reason) -> std::optional<std::uint64_t> {
    if (diagnostics_on) log_drop(reason, source);
    return std::nullopt;
  };
  if (packet.size() > packet_limit()) return drop(kTooLarge);
  const auto token = parse_yv1_header(packet);
  if (!token) return drop(kNotYv1);

  const unsigned char* p = bytes_of(packet);
  const platform::ByteView header(p, kYv1HeaderBytes);
  const platform::ByteView nonce(p + kYv1NonceOffset, kYv1NonceBytes);
  const platform::ByteView sealed(p + kYv1HeaderBytes, packet.size() - kYv1HeaderBytes);
  // Cannot go below zero, as parse_yv1_header has refused anything under 56 bytes. A 96-byte
  // packet carries 40 bytes of plaintext.
  const std::size_t plain_len = packet.size() - kYv1MinPacketBytes;
  // Reused for each packet on this thread; only the first plain_len bytes belong to the current
  // one.
  thread_local std::array<std::uint8_t, kYv1MaxPacketBytes> plain;
  const std::uint8_t kind = p[3];

  std::string_view reason;
  std::optional<std::uint64_t> attachment;
  RecipientList recipients;
  ConnId sender = 0;
  VoiceSink released;  // an old sink replaced below, released after the lock
  std::vector<RecipientList> retired;
  {
    // The order of the checks matters: the replay window records a sequence as soon as it accepts
    // it, so it comes last, after authentication and the plaintext rules. A packet dropped for any
    // of those must not use up its sequence.
    std::lock_guard lk(lock_);
    auto t = tokens_.find(*token);
    auto s = t == tokens_.end() ? seats_.end() : seats_.find(t->second);
    if (t == tokens_.end()) {
      reason = kUnknownSeat;
    } else if (s == seats_.end() || s->second.token != *token) {
      reason = kDisagree;
    } else if (!s->second.cipher->opener.open_into(nonce, header, sealed,
                                                   std::span(plain.data(), plain_len))) {
      reason = kAuthFailed;
    } else if (read_be64(p + 12) != 0 ||
               !yv1_plaintext_ok(kind,
                                 std::string_view(reinterpret_cast<const char*>(plain.data()), plain_len))) {
      // Also covers a sender id field that is not zero: senders leave it empty, and the relay
      // fills it in on the copies.
      reason = kRejected;
    } else if (!s->second.replay.accept(read_be32(p + 20))) {
      reason = kReplayed;
    } else {
      VoiceSeat& seat = s->second;
      // An accepted packet from a legacy socket moves the seat's copies to that socket. The same
      // socket keeps its number on later packets, so the recipient list is rebuilt only on a
      // change.
      if (source.legacy) {
        const auto* legacy = std::get_if<LegacySink>(&seat.sink);
        if (legacy && source.attachment && legacy->attachment == *source.attachment) {
          attachment = legacy->attachment;
        } else {
          // A new number for each takeover is what lets detach_legacy ignore a socket that has
          // since been replaced.
          attachment = next_attachment_++;
          released = std::exchange(seat.sink, LegacySink{source.legacy, *attachment});
          refresh_room(seat.room, retired);
        }
      }
      // Keepalive and control packets end here: they have attached the socket and advanced the
      // replay window, but recipients stays null and nothing is forwarded.
      if (kind == static_cast<std::uint8_t>(Yv1Kind::audio)) {
        sender = seat.participant;
        recipients = prune_recipients(seat.room);
      }
    }
  }
  if (!reason.empty()) return drop(reason);
  // A list of one holds just the sender.
  if (!recipients || recipients->size() < 2) return attachment;

  thread_local NonceBlock nonces;
  const platform::ByteView plaintext(plain.data(), plain_len);
  const auto now = clock_.now_mono();
  // Copies to idle plain connections are written by this thread when the
  // scope ends, instead of waking each recipient's writer task for one frame.
  OutboundFlushScope flush;
  // Kept per thread so its capacity is reused from packet to packet; deliver() leaves it empty, so
  // it holds no sinks in between.
  thread_local std::vector<VoiceCopyBatch::Copy> to_connections;
  to_connections.clear();
  for (const Recipient& r : *recipients) {
    // The speaker gets no copy, and a seat that has not attached anything yet has nowhere to send
    // one.
    if (r.participant == sender || std::holds_alternative<std::monostate>(r.sink)) continue;
    // Each recipient needs its own buffer, since token, nonce and key all differ. The payload is
    // unchanged, so the length equals that of the incoming packet.
    auto copy = std::make_shared<std::string>(packet.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(copy->data());
    out[0] = 0x59;
    out[1] = 0x56;
    out[2] = 0x01;
    out[3] = static_cast<unsigned char>(Yv1Kind::audio);
    write_be64(out + 4, r.token);
    write_be64(out + 12, sender);
    // The sequence and the value for receivers pass through as the speaker wrote them.
    std::copy(p + 20, p + 28, out + 20);
    // The nonce lies inside the 40 header bytes that are authenticated with the payload, so the
    // whole header must be final before sealing.
    nonces.take(std::span(out + kYv1NonceOffset, kYv1NonceBytes));
    bool sealed_ok = false;
    {
      // lock_ is no longer held, and two speakers' packets on different threads can seal for the
      // same recipient at once; its cipher is shared between them.
      std::lock_guard lk(r.cipher->seal_mutex);
      sealed_ok = r.cipher->sealer.seal_into(platform::ByteView(out + kYv1NonceOffset, kYv1NonceBytes),
                                             platform::ByteView(out, kYv1HeaderBytes), plaintext,
                                             std::span(out + kYv1HeaderBytes, plain_len + kYv1TagBytes));
    }
    if (!sealed_ok) {
      log::error(kLog, kSealFailed);
      // A failed seal costs this recipient one frame; the others still get theirs.
      continue;
    }
    std::shared_ptr<const std::string> frozen = std::move(copy);
    if (auto* conn = std::get_if<std::shared_ptr<ConnectionSink>>(&r.sink)) {
      to_connections.push_back({*conn, std::move(frozen), now});
    } else if (auto* legacy = std::get_if<LegacySink>(&r.sink)) {
      if (!legacy->queue->push(std::move(frozen))) {
        // The socket's writer ended; one line per second and socket at most.
        std::optional<std::uint64_t> n;
        {
          // Several forwarding threads can fail on the same queue, so its log is guarded by its
          // own mutex; the line itself is written after the unlock.
          std::lock_guard lk(legacy->queue->delivery_log_mutex());
          n = legacy->queue->delivery_log().note(now, kLegacyClosed);
        }
        if (n) log::error(kLog, kLegacyClosed, {{"dropped", *n}});
      }
    }
  }
  // Legacy copies were queued in the loop; those for connections go together, so that the batch
  // can decide once for the packet whether to hold them. This runs inside the flush scope above,
  // which writes what is not held.
  if (!to_connections.empty()) batch_->deliver(to_connections);
  return attachment;
}

}  // namespace hostdesk::syncplay
