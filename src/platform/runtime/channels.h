#pragma once
// One-shot and bounded queues for passing values between tasks and threads.
// Every operation is thread-safe; awaiting ones resume on the caller's own
// executor and are cancellable (a cancelled wait throws operation_aborted and
// takes or gives nothing).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/waiters.h"

namespace hostdesk::platform {

// A bounded multi-producer, multi-consumer FIFO queue. send() waits while the
// queue is full (back-pressure); try_send() never waits. After close(),
// sends fail, receivers drain what is queued and then get nullopt. The
// capacity is a named constant of the caller. The queue must outlive the
// tasks that use it.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // False when the queue is closed (the value is dropped).
  Task<bool> send(T value) {
    std::optional<bool> sent;
    auto ready = [&] {
      if (closed_) {
        sent = false;
      } else if (items_.size() < capacity_) {
        push_locked(std::move(value));
        sent = true;
      }
      return sent.has_value();
    };
    while (!sent) detail::throw_if(co_await senders_.wait(ready));
    co_return *sent;
  }

  // False when the queue is full or closed; the value is then dropped.
  bool try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    push_locked(std::move(value));
    return true;
  }

  // The next value, or nullopt once the queue is closed and drained.
  Task<std::optional<T>> recv() {
    std::optional<std::optional<T>> got;
    auto ready = [&] {
      if (!items_.empty()) {
        got.emplace(pop_locked());
      } else if (closed_) {
        got.emplace(std::nullopt);
      }
      return got.has_value();
    };
    while (!got) detail::throw_if(co_await receivers_.wait(ready));
    co_return std::move(*got);
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return pop_locked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    senders_.wake_all_locked();
    receivers_.wake_all_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  void push_locked(T value) {
    items_.push_back(std::move(value));
    receivers_.wake_one_locked();
  }
  T pop_locked() {
    T v = std::move(items_.front());
    items_.pop_front();
    senders_.wake_one_locked();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::Waiters senders_{mutex_};
  detail::Waiters receivers_{mutex_};
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  Waiters waiters{mutex};
};
}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending half of a one-shot: send() delivers at most one value. Dropping
// the sender without sending tells the receiver (it gets nullopt).
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { abandon(); }

  // False when a value was already sent by this sender.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(value));
    state->sender_gone = true;
    state->waiters.wake_all_locked();
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void abandon() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.wake_all_locked();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving half: wait() gives the value once, or nullopt when the sender
// was dropped without sending (or the value was already taken).
template <class T>
class OneshotReceiver {
 public:
  Task<std::optional<T>> wait() {
    auto& s = *state_;
    auto ready = [&] { return s.sender_gone; };
    detail::throw_if(co_await s.waiters.wait(ready));
    std::optional<T> out;
    {
      std::lock_guard lock(s.mutex);
      out = std::exchange(s.value, std::nullopt);
    }
    co_return out;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace hostdesk::platform
