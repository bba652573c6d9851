#pragma once
// Coroutine synchronisation: Notify (one pending wake-up) and AsyncMutex.
// Both are safe to use from any thread and any executor. Waiting is
// cancellable through asio's per-operation cancellation (for example
// `co_await (n.wait() || sleep_for(1s))`); a cancelled wait throws
// boost::system::system_error(operation_aborted) and consumes nothing.
// Woken tasks resume on their own executor, never on the waker's stack.

#include <mutex>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/runtime/waiters.h"

namespace hostdesk::platform {

// A wake-up signal that keeps at most one pending wake-up: any number of
// notify() calls while nobody waits collapse into one, which the next wait()
// consumes at once. With several waiters each notify() releases one of them.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify();
  Task<void> wait();
  // Consumes a pending wake-up without waiting; false when none was pending.
  bool try_consume();

 private:
  std::mutex mutex_;
  bool pending_ = false;
  detail::Waiters waiters_{mutex_};
};

// A mutex for coroutines: lock() suspends instead of blocking the thread,
// waiters are served in arrival order, and the holder may co_await while
// holding it (its purpose; a std::mutex must never be held that way). The
// unlock hands the lock straight to the next waiter, which resumes by a post.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // An owning guard when the mutex was free, else an empty one.
  Guard try_lock();

 private:
  void unlock();
  std::mutex mutex_;
  bool locked_ = false;
  detail::Waiters waiters_{mutex_};
};

namespace detail {
// Throws system_error for a failed wait (operation_aborted on cancellation).
void throw_if(const boost::system::error_code& ec);
}  // namespace detail

}  // namespace hostdesk::platform
