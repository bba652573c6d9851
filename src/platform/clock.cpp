/*
 * Supplies the real clock and a hand-driven one behind the same interface; the wall-time helpers
 * build on now_wall and so work with both. The manual clock keeps its times as atomic nanosecond
 * counts that are read without the mutex, which guards only the listener table.
 */
#include "platform/clock.h"

namespace hostdesk::platform {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

double Clock::wall_secs() const {
  return std::chrono::duration<double>(now_wall().time_since_epoch()).count();
}

std::int64_t Clock::wall_millis() const {
  // The cast drops the fraction: 1.9996 s gives 1999.
  return duration_cast<milliseconds>(now_wall().time_since_epoch()).count();
}

std::int64_t Clock::wall_unix() const {
  return duration_cast<seconds>(now_wall().time_since_epoch()).count();
}

namespace {
class SystemClock final : public Clock {
 public:
  MonoTime now_mono() const override { return MonoClock::now(); }
  WallTime now_wall() const override { return WallClock::now(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime wall_start)
    : mono_ns_(duration_cast<nanoseconds>(seconds(1'000'000)).count()),
      wall_ns_(duration_cast<nanoseconds>(wall_start.time_since_epoch()).count()) {}

MonoTime ManualClock::now_mono() const {
  return MonoTime(duration_cast<MonoClock::duration>(nanoseconds(mono_ns_.load())));
}

WallTime ManualClock::now_wall() const {
  return WallTime(duration_cast<WallClock::duration>(nanoseconds(wall_ns_.load())));
}

void ManualClock::advance(nanoseconds d) {
  // The counters move before the listeners are called, so a woken timer reads the new time.
  mono_ns_.fetch_add(d.count());
  wall_ns_.fetch_add(d.count());
  std::lock_guard lock(listeners_mutex_);
  for (auto& [id, wake] : listeners_) wake();
}

std::uint64_t ManualClock::add_listener(std::function<void()> wake) const {
  std::lock_guard lock(listeners_mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(wake));
  return id;
}

void ManualClock::remove_listener(std::uint64_t id) const {
  // Taking the lock waits out an advance in progress on another thread, so afterwards the removed
  // callback is no longer running.
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void ManualClock::set_wall(WallTime t) {
  // No listener is woken, because the monotonic time has not moved.
  wall_ns_.store(duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

std::size_t ManualClock::listener_count() const {
  std::lock_guard lock(listeners_mutex_);
  return listeners_.size();
}

}  // namespace hostdesk::platform
