/*
 * Each primitive here keeps one flag and a waiter list under the same std::mutex, and a wait tests
 * its flag under that lock before it queues, so no wake-up can fall between the two. A waker looks
 * for a waiter first and changes the flag only when there is none. Guards carry ownership of the
 * lock and release it when destroyed.
 */
#include "platform/runtime/sync.h"

#include <boost/system/system_error.hpp>

namespace hostdesk::platform {

namespace detail {
void throw_if(const boost::system::error_code& ec) {
  if (ec) throw boost::system::system_error(ec);
}
}  // namespace detail

void Notify::notify() {
  std::lock_guard lock(mutex_);
  if (!waiters_.wake_one_locked()) pending_ = true;
}

Task<void> Notify::wait() {
  detail::throw_if(co_await waiters_.wait([this] { return std::exchange(pending_, false); }));
}

bool Notify::try_consume() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // The exchange leaves locked_ true either way: an old value of false means the lock was free and
  // is now ours.
  detail::throw_if(co_await waiters_.wait([this] { return !std::exchange(locked_, true); }));
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  // Hand-over: the lock stays taken and passes to the woken waiter.
  if (!waiters_.wake_one_locked()) locked_ = false;
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (mutex_) std::exchange(mutex_, nullptr)->unlock();
}

}  // namespace hostdesk::platform
