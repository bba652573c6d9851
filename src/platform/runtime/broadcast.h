#pragma once
// Broadcast: every receiver gets every value sent after it subscribed. The
// buffer is bounded; send() never waits: when the buffer is full the oldest
// value is dropped, and a receiver that had not read it is told on its next
// recv() how many values it lost (BroadcastError::lagged), then continues
// with the oldest value still held. Broadcast is a shared handle; every
// member is thread-safe. Values are copied to each receiver.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/waiters.h"

namespace hostdesk::platform {

struct BroadcastError {
  enum class Kind { lagged, closed, empty };
  Kind kind;
  std::uint64_t skipped = 0;  // values lost, for `lagged`
};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::size_t capacity;
    std::mutex mutex;
    std::deque<T> buffer;
    std::uint64_t head = 0;  // sequence number of buffer.front()
    std::size_t receivers = 0;
    bool closed = false;
    detail::Waiters waiters{mutex};
    std::uint64_t next() const { return head + buffer.size(); }
  };

 public:
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Returns the number of receivers alive when it was sent (0: nobody got it).
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->receivers == 0) return 0;
    if (state_->buffer.size() == state_->capacity) {
      state_->buffer.pop_front();
      ++state_->head;
    }
    state_->buffer.push_back(std::move(value));
    state_->waiters.wake_all_locked();
    return state_->receivers;
  }

  // Receivers drain what is buffered, then get `closed`.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all_locked();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    std::expected<T, BroadcastError> try_recv() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

    // Waits for the next value; `lagged` or `closed` come as the error.
    Task<std::expected<T, BroadcastError>> recv() {
      std::optional<std::expected<T, BroadcastError>> got;
      auto ready = [&] {
        auto r = take_locked();
        if (!r && r.error().kind == BroadcastError::Kind::empty) return false;
        got.emplace(std::move(r));
        return true;
      };
      while (!got) detail::throw_if(co_await state_->waiters.wait(ready));
      co_return std::move(*got);
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
      next_ = state_->next();
    }

    std::expected<T, BroadcastError> take_locked() {
      State& s = *state_;
      if (next_ < s.head) {
        const std::uint64_t skipped = s.head - next_;
        next_ = s.head;
        return std::unexpected(BroadcastError{BroadcastError::Kind::lagged, skipped});
      }
      if (next_ < s.next()) return s.buffer[static_cast<std::size_t>(next_++ - s.head)];
      return std::unexpected(
          BroadcastError{s.closed ? BroadcastError::Kind::closed : BroadcastError::Kind::empty});
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
  };

  // A receiver of the values sent from now on.
  Receiver subscribe() const { return Receiver(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hostdesk::platform
