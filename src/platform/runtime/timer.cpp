/*
 * Sleeps come down to one wait for a deadline, and the kind of clock picks the means: a Notify
 * fired by a clock listener, or an asio timer. Interval builds on the same path, advancing its
 * next scheduled time from the schedule and not from the wake-up, so a late task does not shift
 * later ticks.
 */
#include "platform/runtime/timer.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/sync.h"

namespace hostdesk::platform {

namespace {

Task<void> real_sleep_until(MonoClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

Task<void> manual_sleep_until(const ManualClock& clock, MonoTime deadline) {
  // A listener call that comes before the wait stays pending here, so it is not lost.
  Notify wake;
  // Declared after wake and so destroyed before it: the callback is removed while its Notify still
  // exists, also when a cancelled wait throws.
  struct Listener {
    const ManualClock& clock;
    std::uint64_t id;
    ~Listener() { clock.remove_listener(id); }
  } listener{clock, clock.add_listener([&wake] { wake.notify(); })};
  while (clock.now_mono() < deadline) co_await wake.wait();
}

}  // namespace

Task<void> sleep_until(const Clock& clock, MonoTime deadline) {
  if (const auto* manual = dynamic_cast<const ManualClock*>(&clock)) {
    co_await manual_sleep_until(*manual, deadline);
  } else if (&clock == &system_clock()) {
    co_await real_sleep_until(deadline);
  } else {
    // Another clock: translate its remaining time onto the real clock.
    co_await real_sleep_until(MonoClock::now() +
                              std::max(MonoClock::duration::zero(), deadline - clock.now_mono()));
  }
}

Task<void> sleep_for(const Clock& clock, std::chrono::nanoseconds d) {
  co_await sleep_until(clock, clock.now_mono() + std::chrono::duration_cast<MonoClock::duration>(d));
}

Task<void> sleep_for(std::chrono::nanoseconds d) { co_await sleep_for(system_clock(), d); }

Interval::Interval(const Clock& clock, std::chrono::nanoseconds period, MissedTick missed)
    : Interval(clock, period, missed,
               clock.now_mono() + std::chrono::duration_cast<MonoClock::duration>(period)) {}

Interval::Interval(const Clock& clock, std::chrono::nanoseconds period, MissedTick missed, MonoTime first)
    : clock_(clock), period_(std::max(period, std::chrono::nanoseconds(1))), missed_(missed), next_(first) {}

// If the sleep throws, next_ is unchanged and the same tick is still due.
Task<MonoTime> Interval::tick() {
  co_await sleep_until(clock_, next_);
  const MonoTime scheduled = next_;
  const auto period = std::chrono::duration_cast<MonoClock::duration>(period_);
  next_ += period;
  if (missed_ == MissedTick::skip) {
    const MonoTime now = clock_.now_mono();
    // Lands strictly after now. With period 10, next_ 20 and now 45, it adds 10 * (25 / 10 + 1) =
    // 30, giving 50.
    if (next_ <= now) next_ += period * ((now - next_) / period + 1);
  }
  co_return scheduled;
}

void Interval::reset() {
  next_ = clock_.now_mono() + std::chrono::duration_cast<MonoClock::duration>(period_);
}

}  // namespace hostdesk::platform
