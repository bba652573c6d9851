#pragma once
// The one clock seam. Intervals, windows and time-outs read the monotonic
// clock; only values that go on the wire or into files read the wall clock.
// Every service takes a `const Clock&` so tests can step time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace hostdesk::platform {

using MonoClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using MonoTime = MonoClock::time_point;
using WallTime = WallClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now_mono() const = 0;
  virtual WallTime now_wall() const = 0;

  // Seconds since the Unix epoch as a float, as the Syncplay side sends them.
  double wall_secs() const;
  // Milliseconds since the Unix epoch.
  std::int64_t wall_millis() const;
  // Whole seconds since the Unix epoch.
  std::int64_t wall_unix() const;
};

// The real clock, shared by the whole process.
const Clock& system_clock();

// A clock that only moves when told to; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic origin and the given wall time.
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

  MonoTime now_mono() const override;
  WallTime now_wall() const override;

  // Moves both clocks forward together.
  void advance(std::chrono::nanoseconds d);
  // Moves only the wall clock (a user changing the system time).
  void set_wall(WallTime t);

  // Calls `wake` on the advancing thread after every advance() until the
  // returned id is removed; timers waiting on this clock use it. `wake` runs
  // under the listener lock: it must only signal, never block or re-enter.
  std::uint64_t add_listener(std::function<void()> wake) const;
  void remove_listener(std::uint64_t id) const;
  // How many listeners (sleeping timers) there are: lets a test wait until a
  // task is asleep before it moves the clock.
  std::size_t listener_count() const;

 private:
  std::atomic<std::int64_t> mono_ns_;
  std::atomic<std::int64_t> wall_ns_;
  mutable std::mutex listeners_mutex_;
  mutable std::map<std::uint64_t, std::function<void()>> listeners_;
  mutable std::uint64_t next_listener_ = 1;
};

}  // namespace hostdesk::platform
