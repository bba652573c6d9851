#pragma once
// A Syncplay connection's outbound queue and the writer's pending state.
//
// Producers (the session, the Client in RoomServer, the voice relay) push
// OutFrames through cloned OutboundSenders without waiting; the connection's
// writer task owns the one OutboundReceiver and the Outbox, and is the only
// code that touches the socket. The queue carries no Asio type: the writer
// installs a waker (any callable, for example one that posts to a channel of
// capacity 1) that is called when a push finds the queue empty, on overflow
// and when the last sender goes.
//
// Bounds: when a line arrives and the text already waiting behind the
// queue's head passes kMaxUnsentTextBytes, the queue marks itself
// overflowed, drops what is waiting, logs WARN and hands the writer a close
// (a single line larger than the bound still goes to a client that reads); voice frames waiting in the queue
// are capped at kMaxPendingVoiceFrames like the Outbox (the oldest are dropped and counted).
//
// Direct writes: waking the writer task costs a channel, a strand hop and a
// coroutine resume per line, more than the send itself. So a writer whose
// transport can take bytes without waiting (plain TCP) installs a DirectSink,
// and while the writer is idle a line pushed inside an OutboundFlushScope is
// written by the pushing thread when the scope ends (after the caller has let
// go of its locks), every line queued for that connection meanwhile in the
// same send. Voice frames pushed inside such a scope go the same way, after
// the lines (the relay's copies: one frame to each of a room's connections).
// What the transport does not take at once, and every close, goes to the
// writer task as before; the two never write at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "syncplay/server/front_queue.h"

namespace hostdesk::syncplay {

inline constexpr std::size_t kMaxPendingVoiceFrames = 128;
inline constexpr std::chrono::milliseconds kMaxVoiceFrameAge{300};
inline constexpr std::size_t kMaxUnsentTextBytes = 4 * 1024 * 1024;

// One item of the outbound queue.
struct OutFrame {
  enum class Kind : std::uint8_t { line, voice, close };

  Kind kind = Kind::close;
  // line: the complete line, CR LF included, shared by every recipient of the
  // same line; voice: the packet bytes without marker and length.
  std::shared_ptr<const std::string> bytes;
  // voice: when it was queued (monotonic).
  platform::MonoTime queued_at{};

  static OutFrame line(std::string bytes);
  static OutFrame line(std::shared_ptr<const std::string> bytes);
  static OutFrame voice(std::string packet, platform::MonoTime queued_at);
  static OutFrame close();
};

namespace detail {
struct OutboundState;
}

// A transport that the pushing thread may write to itself (see above).
class DirectSink {
 public:
  virtual ~DirectSink() = default;
  // Writes what the transport takes now without waiting and returns how many
  // bytes that was; a transport failure sets `error` (an errno value, or
  // kSinkWriteZero for a send that took nothing).
  virtual std::size_t send_now(std::string_view bytes, int& error) = 0;
};
inline constexpr int kSinkWriteZero = -1;

// Runs a piece of work on another thread of the runtime (a post).
using FlushHelper = std::function<void(std::function<void()> work)>;

// How a flush with a helper is cut: from `per_share` connections on, into one
// share per `per_share` connections (at least two, at most `max_shares`),
// the flushing thread keeping the first.
struct FlushSpread {
  std::size_t per_share = 32;
  std::size_t max_shares = 3;
};

// While one of these lives on a thread, lines pushed on that thread to an
// idle connection with a DirectSink are held and written when the outermost
// scope ends. Declare it before the lock of the pushing code, so the lock is
// let go first. Never keep one across a co_await (it is per thread).
// With a helper, a flush to many connections (one line to a big room, a
// slice of the tick) hands part of them to other threads (by default half
// from 32 connections, two thirds from 96), so the sends, which cost far
// more than building the lines, run side by side. The outermost scope's
// helper and spread count.
class OutboundFlushScope {
 public:
  explicit OutboundFlushScope(const FlushHelper* helper = nullptr, FlushSpread spread = {});
  ~OutboundFlushScope();
  OutboundFlushScope(const OutboundFlushScope&) = delete;
  OutboundFlushScope& operator=(const OutboundFlushScope&) = delete;
};

// A connection whose write waits for a later moment (OutboundDeferScope).
class DeferredFlush {
 public:
  DeferredFlush() = default;

 private:
  friend class OutboundSender;
  friend void flush_deferred(DeferredFlush flush);
  explicit DeferredFlush(std::shared_ptr<detail::OutboundState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OutboundState> state_;
};

// While one lives on a thread, a push that would have its connection written
// (a parked writer with a DirectSink) or its writer woken does neither: the
// connection goes to the back of `deferred`, and everything pushed to it
// later, from any thread, waits with it until the caller hands it to
// flush_deferred. Nothing overtakes: it all waits in the connection's queue.
// Scopes do not nest; one inside an OutboundFlushScope defers the pushes
// that scope would have written.
class OutboundDeferScope {
 public:
  explicit OutboundDeferScope(std::vector<DeferredFlush>& deferred);
  ~OutboundDeferScope();
  OutboundDeferScope(const OutboundDeferScope&) = delete;
  OutboundDeferScope& operator=(const OutboundDeferScope&) = delete;
};

// Writes what waits for a deferred connection, or wakes its writer: when the
// OutboundFlushScope on this thread ends (sharing its helper), else at once.
void flush_deferred(DeferredFlush flush);

// The sending end; copy freely. Copies count as senders: the queue reports
// "finished" to the writer once every sender is gone and it is drained.
class OutboundSender {
 public:
  OutboundSender() = default;  // a sender of no queue: every push fails
  OutboundSender(const OutboundSender& other);
  OutboundSender(OutboundSender&& other) noexcept;
  OutboundSender& operator=(OutboundSender other) noexcept;
  ~OutboundSender();

  // False when the writer has gone (or the queue overflowed); the frame is
  // then dropped. Never waits.
  bool push(OutFrame frame) const;
  bool send_line(std::shared_ptr<const std::string> bytes) const {
    return push(OutFrame::line(std::move(bytes)));
  }
  // The value as one compact line (encode_line) on the queue.
  bool send_json(const nlohmann::json& value) const;
  bool send_close() const { return push(OutFrame::close()); }
  // True while the receiver exists and the queue has not overflowed.
  bool is_open() const;
  // Two senders of the same queue.
  bool same_queue(const OutboundSender& other) const { return state_ == other.state_; }

 private:
  friend struct OutboundQueue;
  explicit OutboundSender(std::shared_ptr<detail::OutboundState> state);
  std::shared_ptr<detail::OutboundState> state_;
};

class Outbox;

// The receiving end, owned by the writer task. Dropping it closes the queue.
class OutboundReceiver {
 public:
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept;
  ~OutboundReceiver();

  // Called (outside the queue's lock, on the producer's thread) after a push
  // into an empty queue, on overflow and when the last sender goes: wait only
  // while empty() and take everything once woken. Install it before waiting;
  // it may be called spuriously.
  void set_waker(std::function<void()> waker);
  // Lets pushing threads write lines straight to `sink` while the writer is
  // parked (nullptr: never). The writer only writes itself between
  // ready_or_park() returning true and parking again.
  void set_direct_sink(std::shared_ptr<DirectSink> sink);
  // The writer's wait test: true when it has something to take (or the queue
  // finished, overflowed or a direct write failed); false parks the writer
  // (direct writes may start) until its waker is called.
  bool ready_or_park();
  // The errno of a failed direct write (0: none), reset to 0. The writer
  // ends on one as on a failed write of its own.
  int take_direct_error();
  // The next item without waiting, or nothing.
  std::optional<OutFrame> try_pop();
  // Every item waiting now, in push order, up to and including the first
  // close, appended to `out` under one hold of the queue's lock. Returns the
  // number taken (none while a direct write is in progress).
  std::size_t pop_ready(std::vector<OutFrame>& out);
  // True when nothing is waiting now.
  bool empty() const;
  // True when the queue is drained, no direct write is in progress and every
  // sender has gone: the writer ends.
  bool finished() const;
  // Voice frames dropped inside the queue since the last call (over the cap).
  std::uint64_t take_dropped_voice();
  // The queue overflowed its text bound: the writer should close at once.
  bool overflowed() const;

 private:
  friend struct OutboundQueue;
  explicit OutboundReceiver(std::shared_ptr<detail::OutboundState> state);
  std::shared_ptr<detail::OutboundState> state_;
};

struct OutboundQueue {
  OutboundSender sender;
  OutboundReceiver receiver;

  // `peer` names the connection in the overflow log line.
  static OutboundQueue make(std::string peer = {});
};

// The writer task's pending state (one per connection, inside the writer).
class Outbox {
 public:
  struct PendingVoice {
    std::shared_ptr<const std::string> packet;
    platform::MonoTime queued_at;
  };

  // Files one frame: a line appends to `text`, a voice frame goes to the
  // back of `voice` (the oldest beyond 128 are dropped and counted), a close
  // sets `closing`.
  void push(OutFrame frame);
  void push_voice(std::shared_ptr<const std::string> packet, platform::MonoTime queued_at);
  // Takes every item waiting in the queue without waiting, stopping early at
  // a close; also collects the queue's own voice drops and its overflow
  // (which counts as a close). Returns the number of items taken.
  std::size_t receive_ready(OutboundReceiver& rx);
  // The next voice frame that is at most 300 ms old (or stamped after now);
  // older ones are dropped and counted.
  std::optional<PendingVoice> pop_batch(platform::MonoTime now);
  // All pending text as one write buffer, leaving `text` empty.
  std::string take_text();
  // The same into `out`, whose old bytes are dropped and whose buffer takes
  // the place of `text`: a writer that keeps `out` allocates no new buffers.
  void take_text_into(std::string& out);
  // The writer's next buffer: all pending text if there is any; otherwise,
  // unless closing, the next fresh voice frame, framed. Nothing means: end
  // when closing(), else wait for more items. Drops are counted into
  // dropped_total; `first_drop` is set when this call noted the connection's
  // first dropped frame (the writer logs its WARN line then).
  std::optional<std::string> next_write(platform::MonoTime now, bool& first_drop);
  // dropped_recent, reset to 0 (the writer adds it to dropped_total and logs
  // the first drop of the connection).
  std::uint64_t take_dropped_recent();

  bool closing() const { return closing_; }
  bool has_text() const { return !text_.empty(); }
  bool has_voice() const { return !voice_.empty(); }
  bool empty() const { return text_.empty() && voice_.empty(); }
  std::size_t voice_count() const { return voice_.size(); }
  std::uint64_t dropped_total() const { return dropped_total_; }
  // Adds to dropped_total; returns true when this was the first drop of the
  // connection (the writer logs the WARN line then).
  bool note_dropped(std::uint64_t n);

 private:
  std::string text_;
  std::vector<OutFrame> ready_;  // receive_ready's scratch, kept for its capacity
  FrontQueue<PendingVoice> voice_;
  std::uint64_t dropped_recent_ = 0;
  std::uint64_t dropped_total_ = 0;
  bool closing_ = false;
};

}  // namespace hostdesk::syncplay
