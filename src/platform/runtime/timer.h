#pragma once
// Sleeping and intervals on a Clock. On the system clock these are asio
// timers; on a ManualClock they wake when the test advances the clock past
// their deadline. Waits are cancellable (operation_aborted is thrown).

#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/runtime/runtime.h"

namespace hostdesk::platform {

Task<void> sleep_until(const Clock& clock, MonoTime deadline);
Task<void> sleep_for(const Clock& clock, std::chrono::nanoseconds d);
// On the system clock.
Task<void> sleep_for(std::chrono::nanoseconds d);

// What an Interval does with ticks it missed because the task was late.
enum class MissedTick {
  catch_up,  // fire each missed tick at once, then return to the original schedule
  skip,      // fire once now, then continue at the next tick of the schedule after now
};

// Ticks every `period`, the first tick one period after construction (or at
// `first`). Owned and awaited by one task; not thread-safe.
class Interval {
 public:
  Interval(const Clock& clock, std::chrono::nanoseconds period, MissedTick missed);
  Interval(const Clock& clock, std::chrono::nanoseconds period, MissedTick missed, MonoTime first);

  // Waits for the next tick; returns its scheduled time.
  Task<MonoTime> tick();
  // Restarts the schedule: the next tick is one period from now.
  void reset();
  MonoTime next_deadline() const { return next_; }

 private:
  const Clock& clock_;
  std::chrono::nanoseconds period_;
  MissedTick missed_;
  MonoTime next_;
};

}  // namespace hostdesk::platform
