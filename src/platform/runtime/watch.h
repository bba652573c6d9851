#pragma once
// Watch: a cell holding the latest value, whose receivers wait for changes.
// Receivers only ever see the newest value (intermediate ones may be
// skipped). Watch is a cheap shared handle: copies refer to the same cell.
// Every member is thread-safe; the value is copied out under a short lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/waiters.h"

namespace hostdesk::platform {

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    detail::Waiters waiters{mutex};
  };

 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  void set(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the cell's lock (keep `f` short, never
  // suspend in it), then wakes every receiver.
  template <class F>
  void modify(F&& f) {
    std::lock_guard lock(state_->mutex);
    f(state_->value);
    ++state_->version;
    state_->waiters.wake_all_locked();
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Receivers then return false from changed() once they have seen the
  // last value.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all_locked();
  }

  class Receiver {
   public:
    // Waits until the value changes after the last one this receiver saw
    // (or returns at once when it already has); false once the watch is
    // closed and nothing unseen remains.
    Task<bool> changed() {
      State& s = *state_;
      std::optional<bool> result;
      auto ready = [&] {
        if (s.version != seen_) {
          seen_ = s.version;
          result = true;
        } else if (s.closed) {
          result = false;
        }
        return result.has_value();
      };
      while (!result) detail::throw_if(co_await s.waiters.wait(ready));
      co_return *result;
    }

    // The latest value; marks it seen.
    T get() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }

    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  // A receiver that counts the current value as already seen.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Receiver(state_, state_->version);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hostdesk::platform
