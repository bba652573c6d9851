#include "syncplay/server/outbound.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "syncplay/server/codec.h"

namespace hostdesk::syncplay {

namespace detail {

// Lines and closes keep their order in `items`; voice frames wait in their
// own queue so the cap can drop the oldest cheaply. A sequence number merges
// the two back into push order.
struct OutboundState {
  struct Item {
    std::uint64_t seq;
    OutFrame frame;
    // Of a line: the largest single line it holds (a direct write's unsent
    // rest holds the ends of several), which the text bound lets through.
    std::size_t largest_line = 0;
  };

  std::string peer;
  mutable std::mutex mutex;
  FrontQueue<Item> items;
  FrontQueue<Item> voice;
  std::uint64_t next_seq = 0;
  std::size_t text_bytes = 0;  // line bytes waiting in `items`
  std::uint64_t dropped_voice = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool overflowed = false;
  std::function<void()> waker;  // guarded by `mutex`; called outside it
  // Direct writes (see outbound.h). The writer writes only while
  // `writer_idle` is false; a pushing thread only while `direct_active`.
  std::shared_ptr<DirectSink> sink;
  bool writer_idle = false;    // parked, with nothing of its own to write
  bool direct_active = false;  // a pushing thread is writing
  bool flush_held = false;     // waiting in a flush scope, or deferred
  int direct_error = 0;        // errno of a failed direct write
};

}  // namespace detail

namespace {

// Rounds of one direct flush: lines that arrive while a send is in progress
// go in the next round; after that the writer takes over.
constexpr int kDirectRounds = 4;
// A thread's gathering buffer larger than this (after a burst) is given back.
constexpr std::size_t kKeptSendBufferBytes = 64 * 1024;

void wake(const std::shared_ptr<detail::OutboundState>& st, std::unique_lock<std::mutex>& lk) {
  std::function<void()> waker = st->waker;
  lk.unlock();
  if (waker) waker();
}

struct FlushList {
  int depth = 0;
  const FlushHelper* helper = nullptr;  // of the outermost scope
  FlushSpread spread;                   // of the outermost scope
  std::vector<std::shared_ptr<detail::OutboundState>> held;
  std::string buffer;  // the lines of one send, gathered
  std::vector<DeferredFlush>* deferred = nullptr;  // of the OutboundDeferScope
};

FlushList& flush_list() {
  thread_local FlushList list;
  return list;
}

// Writes the lines waiting at the front of the queue, then the voice frames
// when no close waits, through its sink, when the writer is parked; hands
// whatever is left to the writer.
void flush_direct(const std::shared_ptr<detail::OutboundState>& st_ptr, std::string& out) {
  auto& st = *st_ptr;
  std::unique_lock lk(st.mutex);
  st.flush_held = false;
  if (!st.receiver_alive) return;
  if (!st.sink || !st.writer_idle || st.direct_active || st.overflowed) {
    // A busy writer looks at the queue again by itself, and another direct
    // write hands over when it is done; a parked writer must be told.
    if (st.writer_idle && !st.direct_active && (!st.items.empty() || !st.voice.empty())) wake(st_ptr, lk);
    return;
  }
  st.direct_active = true;
  const std::shared_ptr<DirectSink> sink = st.sink;
  for (int round = 0; round < kDirectRounds; ++round) {
    out.clear();
    std::uint64_t first_seq = 0;
    std::size_t largest_line = 0;
    while (!st.items.empty() && st.items.front().frame.kind == OutFrame::Kind::line) {
      auto& item = st.items.front();
      if (out.empty()) first_seq = item.seq;
      largest_line = std::max(largest_line, item.largest_line);
      if (item.frame.bytes) {
        out += *item.frame.bytes;
        st.text_bytes -= item.frame.bytes->size();
      }
      st.items.pop_front();
    }
    // Voice after the lines, as the writer orders them. Behind a close they
    // stay for the writer, which discards them. Frames here were queued just
    // now, so none is too old to send.
    if (st.items.empty()) {
      while (!st.voice.empty()) {
        auto& item = st.voice.front();
        if (out.empty()) first_seq = item.seq;
        // A packet no frame can carry is refused (with its ERROR line) and
        // skipped, as the writer does.
        if (item.frame.bytes) append_voice_frame(out, *item.frame.bytes);
        st.voice.pop_front();
      }
    }
    if (out.empty()) break;
    lk.unlock();
    int error = 0;
    const std::size_t sent = sink->send_now(out, error);
    lk.lock();
    if (error != 0) {
      st.direct_error = error;
      break;
    }
    if (sent < out.size()) {
      // The transport is full: the rest waits for the writer (with its time
      // limit), ahead of everything queued since.
      if (st.receiver_alive && !st.overflowed) {
        auto rest = std::make_shared<const std::string>(out.substr(sent));
        st.text_bytes += rest->size();
        const std::size_t largest = std::min(largest_line, rest->size());
        st.items.push_front({first_seq, OutFrame::line(std::move(rest)), largest});
      }
      break;
    }
  }
  st.direct_active = false;
  if (out.capacity() > kKeptSendBufferBytes) std::string().swap(out);
  // Left-overs, a close, voice, an error or the last sender gone: the
  // writer's turn.
  if (st.direct_error != 0 || st.overflowed || !st.items.empty() || !st.voice.empty() || st.senders == 0)
    wake(st_ptr, lk);
}

}  // namespace

OutboundFlushScope::OutboundFlushScope(const FlushHelper* helper, FlushSpread spread) {
  FlushList& list = flush_list();
  if (list.depth++ == 0) {
    list.helper = helper;
    list.spread = spread;
  }
}

OutboundFlushScope::~OutboundFlushScope() {
  FlushList& list = flush_list();
  if (--list.depth != 0) return;
  const std::size_t total = list.held.size();
  std::size_t here = total;
  const FlushSpread spread = list.spread;
  if (list.helper != nullptr && *list.helper && spread.per_share > 0 && spread.max_shares >= 2 &&
      total >= spread.per_share) {
    // The sends cost far more than the lines: a large flush is cut into
    // shares that run side by side, this thread keeping the first. Each
    // connection is in one share only, so its lines keep their order.
    const std::size_t shares = std::clamp<std::size_t>(total / spread.per_share, 2, spread.max_shares);
    const std::size_t per_share = (total + shares - 1) / shares;
    here = per_share;
    for (std::size_t from = per_share; from < total; from += per_share) {
      const auto first = list.held.begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = list.held.begin() + static_cast<std::ptrdiff_t>(std::min(total, from + per_share));
      auto part = std::make_shared<std::vector<std::shared_ptr<detail::OutboundState>>>(
          std::make_move_iterator(first), std::make_move_iterator(last));
      (*list.helper)([part] {
        std::string& buffer = flush_list().buffer;
        for (const auto& st : *part) flush_direct(st, buffer);
      });
    }
  }
  for (std::size_t i = 0; i < here; ++i) flush_direct(list.held[i], list.buffer);
  list.held.clear();
  list.helper = nullptr;
}

OutboundDeferScope::OutboundDeferScope(std::vector<DeferredFlush>& deferred) {
  flush_list().deferred = &deferred;
}

OutboundDeferScope::~OutboundDeferScope() { flush_list().deferred = nullptr; }

void flush_deferred(DeferredFlush flush) {
  if (!flush.state_) return;
  FlushList& list = flush_list();
  if (list.depth > 0) {
    list.held.push_back(std::move(flush.state_));
    return;
  }
  flush_direct(flush.state_, list.buffer);
}

OutFrame OutFrame::line(std::string bytes) {
  return line(std::make_shared<const std::string>(std::move(bytes)));
}
OutFrame OutFrame::line(std::shared_ptr<const std::string> bytes) {
  OutFrame f;
  f.kind = Kind::line;
  f.bytes = std::move(bytes);
  return f;
}
OutFrame OutFrame::voice(std::string packet, platform::MonoTime queued_at) {
  OutFrame f;
  f.kind = Kind::voice;
  f.bytes = std::make_shared<const std::string>(std::move(packet));
  f.queued_at = queued_at;
  return f;
}
OutFrame OutFrame::close() { return OutFrame{}; }

// ---- sender ----

OutboundSender::OutboundSender(std::shared_ptr<detail::OutboundState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lk(state_->mutex);
    ++state_->senders;
  }
}

OutboundSender::OutboundSender(const OutboundSender& other) : OutboundSender(other.state_) {}

OutboundSender::OutboundSender(OutboundSender&& other) noexcept : state_(std::move(other.state_)) {}

OutboundSender& OutboundSender::operator=(OutboundSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

OutboundSender::~OutboundSender() {
  if (!state_) return;
  std::unique_lock lk(state_->mutex);
  if (--state_->senders == 0) {
    wake(state_, lk);  // the writer may now find the queue finished
  }
}

bool OutboundSender::push(OutFrame frame) const {
  if (!state_) return false;
  std::unique_lock lk(state_->mutex);
  auto& st = *state_;
  if (!st.receiver_alive || st.overflowed) return false;
  // The writer only waits on an empty queue, and it drains the whole queue
  // once woken: only the first frame after it emptied needs a wake-up.
  const bool was_empty = st.items.empty() && st.voice.empty();
  const bool direct = frame.kind != OutFrame::Kind::close && st.sink && st.writer_idle && !st.direct_active;
  const std::uint64_t seq = st.next_seq++;
  switch (frame.kind) {
    case OutFrame::Kind::voice:
      st.voice.push_back({seq, std::move(frame)});
      while (st.voice.size() > kMaxPendingVoiceFrames) {
        st.voice.pop_front();
        ++st.dropped_voice;
      }
      break;
    case OutFrame::Kind::line: {
      const std::size_t n = frame.bytes ? frame.bytes->size() : 0;
      // What was waiting before this line counts, not the line itself, and
      // not the line at the head either: that one is the writer's next
      // write, on its way out. So one large line (a List reply of a full
      // room) goes to a client that reads, even while small ones queue up
      // behind it; a client that does not read piles up lines behind it.
      const std::size_t head = !st.items.empty() && st.items.front().frame.kind == OutFrame::Kind::line
                                   ? st.items.front().largest_line
                                   : 0;
      if (st.text_bytes - head > kMaxUnsentTextBytes) {
        // A client that does not read: drop everything waiting and hand the
        // writer a close instead of holding ever more text.
        log::warn("syncplay::server",
                  "Syncplay client is not reading; unsent text passed 4 MiB, closing the connection",
                  {{"peer", st.peer}, {"bytes", st.text_bytes}});
        st.overflowed = true;
        st.items.clear();
        st.voice.clear();
        st.text_bytes = 0;
        st.items.push_back({seq, OutFrame::close()});
        wake(state_, lk);
        return false;
      }
      st.text_bytes += n;
      st.items.push_back({seq, std::move(frame), n});
      break;
    }
    case OutFrame::Kind::close:
      st.items.push_back({seq, std::move(frame)});
      break;
  }
  // A direct write in progress or held hands over to the writer when done.
  if (st.direct_active || st.flush_held) return true;
  FlushList& list = flush_list();
  if (list.deferred != nullptr && (direct || was_empty)) {
    st.flush_held = true;
    lk.unlock();
    list.deferred->push_back(DeferredFlush(state_));
    return true;
  }
  if (direct) {
    if (list.depth > 0) {
      st.flush_held = true;
      lk.unlock();
      list.held.push_back(state_);
      return true;
    }
  }
  if (was_empty) wake(state_, lk);
  return true;
}

bool OutboundSender::send_json(const nlohmann::json& value) const {
  return push(OutFrame::line(encode_line(value)));
}

bool OutboundSender::is_open() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mutex);
  return state_->receiver_alive && !state_->overflowed;
}

// ---- receiver ----

OutboundReceiver::OutboundReceiver(std::shared_ptr<detail::OutboundState> state) : state_(std::move(state)) {}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    OutboundReceiver dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() {
  if (!state_) return;
  std::lock_guard lk(state_->mutex);
  state_->receiver_alive = false;
  state_->items.clear();
  state_->voice.clear();
  state_->text_bytes = 0;
  state_->waker = nullptr;
  state_->sink = nullptr;
}

void OutboundReceiver::set_waker(std::function<void()> waker) {
  std::lock_guard lk(state_->mutex);
  state_->waker = std::move(waker);
}

void OutboundReceiver::set_direct_sink(std::shared_ptr<DirectSink> sink) {
  std::lock_guard lk(state_->mutex);
  state_->sink = std::move(sink);
}

bool OutboundReceiver::ready_or_park() {
  std::lock_guard lk(state_->mutex);
  auto& st = *state_;
  // A direct write in progress wakes the writer when it is done, if needed.
  if (!st.direct_active &&
      (st.direct_error != 0 || st.overflowed || !st.items.empty() || !st.voice.empty() || st.senders == 0)) {
    st.writer_idle = false;
    return true;
  }
  st.writer_idle = true;
  return false;
}

int OutboundReceiver::take_direct_error() {
  std::lock_guard lk(state_->mutex);
  return std::exchange(state_->direct_error, 0);
}

std::optional<OutFrame> OutboundReceiver::try_pop() {
  std::lock_guard lk(state_->mutex);
  auto& st = *state_;
  FrontQueue<detail::OutboundState::Item>* from = nullptr;
  if (!st.items.empty() && (st.voice.empty() || st.items.front().seq < st.voice.front().seq)) {
    from = &st.items;
  } else if (!st.voice.empty()) {
    from = &st.voice;
  } else {
    return std::nullopt;
  }
  OutFrame frame = std::move(from->front().frame);
  from->pop_front();
  if (frame.kind == OutFrame::Kind::line && frame.bytes) st.text_bytes -= frame.bytes->size();
  return frame;
}

std::size_t OutboundReceiver::pop_ready(std::vector<OutFrame>& out) {
  std::lock_guard lk(state_->mutex);
  auto& st = *state_;
  std::size_t taken = 0;
  if (st.direct_active) return 0;
  while (true) {
    FrontQueue<detail::OutboundState::Item>* from = nullptr;
    if (!st.items.empty() && (st.voice.empty() || st.items.front().seq < st.voice.front().seq)) {
      from = &st.items;
    } else if (!st.voice.empty()) {
      from = &st.voice;
    } else {
      break;
    }
    OutFrame& frame = out.emplace_back(std::move(from->front().frame));
    from->pop_front();
    ++taken;
    if (frame.kind == OutFrame::Kind::line && frame.bytes) st.text_bytes -= frame.bytes->size();
    if (frame.kind == OutFrame::Kind::close) break;
  }
  return taken;
}

bool OutboundReceiver::empty() const {
  std::lock_guard lk(state_->mutex);
  return state_->items.empty() && state_->voice.empty();
}

bool OutboundReceiver::finished() const {
  std::lock_guard lk(state_->mutex);
  return state_->senders == 0 && state_->items.empty() && state_->voice.empty() && !state_->direct_active;
}

std::uint64_t OutboundReceiver::take_dropped_voice() {
  std::lock_guard lk(state_->mutex);
  return std::exchange(state_->dropped_voice, 0);
}

bool OutboundReceiver::overflowed() const {
  std::lock_guard lk(state_->mutex);
  return state_->overflowed;
}

OutboundQueue OutboundQueue::make(std::string peer) {
  auto st = std::make_shared<detail::OutboundState>();
  st->peer = std::move(peer);
  return OutboundQueue{OutboundSender(st), OutboundReceiver(st)};
}

// ---- outbox ----

void Outbox::push(OutFrame frame) {
  switch (frame.kind) {
    case OutFrame::Kind::line:
      if (frame.bytes) text_ += *frame.bytes;
      break;
    case OutFrame::Kind::voice:
      push_voice(std::move(frame.bytes), frame.queued_at);
      break;
    case OutFrame::Kind::close:
      closing_ = true;
      break;
  }
}

void Outbox::push_voice(std::shared_ptr<const std::string> packet, platform::MonoTime queued_at) {
  voice_.push_back({std::move(packet), queued_at});
  while (voice_.size() > kMaxPendingVoiceFrames) {
    voice_.pop_front();
    ++dropped_recent_;
  }
}

std::size_t Outbox::receive_ready(OutboundReceiver& rx) {
  std::size_t taken = 0;
  if (!closing_) {
    ready_.clear();
    taken = rx.pop_ready(ready_);
    for (OutFrame& frame : ready_) push(std::move(frame));
    ready_.clear();
  }
  dropped_recent_ += rx.take_dropped_voice();
  return taken;
}

std::optional<Outbox::PendingVoice> Outbox::pop_batch(platform::MonoTime now) {
  while (!voice_.empty()) {
    PendingVoice v = std::move(voice_.front());
    voice_.pop_front();
    if (v.queued_at > now || now - v.queued_at <= kMaxVoiceFrameAge) return v;
    ++dropped_recent_;
  }
  return std::nullopt;
}

std::string Outbox::take_text() { return std::exchange(text_, std::string()); }

void Outbox::take_text_into(std::string& out) {
  out.clear();
  out.swap(text_);
}

std::optional<std::string> Outbox::next_write(platform::MonoTime now, bool& first_drop) {
  std::optional<std::string> out;
  if (!text_.empty()) {
    out = take_text();
  } else if (!closing_) {
    while (auto v = pop_batch(now)) {
      // A frame of a wrong size is refused (and logged) and skipped.
      if ((out = write_voice_frame(*v->packet))) break;
    }
  }
  first_drop = note_dropped(take_dropped_recent());
  return out;
}

std::uint64_t Outbox::take_dropped_recent() { return std::exchange(dropped_recent_, 0); }

bool Outbox::note_dropped(std::uint64_t n) {
  if (n == 0) return false;
  const bool first = dropped_total_ == 0;
  dropped_total_ += n;
  return first;
}

}  // namespace hostdesk::syncplay
