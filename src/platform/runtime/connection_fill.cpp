/*
 * Spreads connections over threads by measured CPU use, filling earlier threads before later ones.
 * New connections get their thread from next(), which refreshes the samples and then chooses by
 * smoothed load. Each sample also plans handovers from busy threads to idle ones, as a budget of
 * events per second. A ConnectionSeat measures its connection's event rate in reckon(), spends it
 * from that budget in ask(), and takes on its new index in moved_to(). The mutex guards samples
 * and plans, while atomics carry the event counts and the next sample time.
 */
#include "platform/runtime/connection_fill.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace hostdesk::platform {

namespace {

// The CPU time a thread has used; 0 for a thread that has ended.
double cpu_seconds(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A plain integer, so that the next sample time can be kept in an atomic and compared without the
// lock.
std::int64_t mono_ns(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ConnectionFill::ConnectionFill(std::vector<ConnectionThread> threads)
    : ConnectionFill(std::move(threads), Shares{}) {}

// Each Thread is allocated on its own because the atomics in it cannot be moved, which storing it
// directly in a vector would require.
ConnectionFill::ConnectionFill(std::vector<ConnectionThread> threads, Shares shares) : shares_(shares) {
  threads_.reserve(threads.size());
  for (auto& t : threads) threads_.push_back(std::make_unique<Thread>(std::move(t)));
}

// With idle 0.4, busy 0.7, loads 0.5 and 0.6 and current 1, thread 0 is passed over for not being
// below 0.4, and thread 1 is kept.
std::size_t ConnectionFill::choose(std::span<const double> loads, std::size_t current, Shares shares) {
  // The first thread that may take it: an earlier one than the current only
  // once idle, so a thread near the line does not take turns with the next.
  for (std::size_t i = 0; i < loads.size(); ++i)
    if (loads[i] < (i < current ? shares.idle : shares.busy)) return i;
  // No thread is under its line, so the least loaded one takes it, the earliest on a tie.
  return static_cast<std::size_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
}

std::size_t ConnectionFill::choose(std::span<const double> loads, std::size_t current) {
  return choose(loads, current, Shares{});
}

// A thread gives when it is at or above the busy line, and takes when it is below the idle line.
// Settling threads do neither, as their last sample mixes the time before and after a move.
std::vector<std::optional<ConnectionFill::Handover>> ConnectionFill::plan(
    std::span<const double> shares, std::span<const double> events_per_sec, std::span<const bool> settling,
    Shares lines) {
  const std::size_t n = shares.size();
  std::vector<std::optional<Handover>> out(n);
  // Counts what earlier givers have already promised, so that several busy threads do not all pile
  // onto the same idle one.
  std::vector<double> after(shares.begin(), shares.end());
  const double middle = (lines.busy + lines.idle) / 2;
  for (std::size_t from = 0; from < n; ++from) {
    if (settling[from] || shares[from] < lines.busy || events_per_sec[from] <= 0) continue;
    std::size_t to = n;
    for (std::size_t i = 0; i < n && to == n; ++i)
      if (i != from && !settling[i] && after[i] < lines.idle) to = i;
    if (to == n) continue;
    const double share = std::min(shares[from] - middle, middle - after[to]);
    if (share <= 0) continue;
    after[to] += share;
    out[from] = Handover{to, share * events_per_sec[from] / shares[from]};
  }
  return out;
}

// Needs the mutex held. The first call only records baselines, since a share takes two readings;
// later calls within kSampleEvery change nothing.
void ConnectionFill::sample_locked(MonoTime now) {
  if (!sampled_) {
    for (auto& t : threads_) {
      t->cpu_secs = cpu_seconds(t->thread.cpu_clock);
      t->events_at = t->events.load(std::memory_order_relaxed);
    }
    sampled_at_ = now;
    sampled_ = true;
    next_sample_ns_.store(mono_ns(now + kSampleEvery), std::memory_order_relaxed);
    return;
  }
  const auto elapsed = now - sampled_at_;
  if (elapsed < kSampleEvery) return;
  const double secs = std::chrono::duration<double>(elapsed).count();
  // A long gap since the last sample says all about the recent past there is.
  const double weight = std::min(1.0, secs / std::chrono::duration<double>(kAveragedOver).count());
  const std::size_t n = threads_.size();
  std::vector<double> shares(n), rates(n);
  // A plain array because std::vector<bool> packs its bits and cannot be viewed as a span.
  std::unique_ptr<bool[]> settling(new bool[n]);
  for (std::size_t i = 0; i < n; ++i) {
    auto& t = *threads_[i];
    const double cpu = cpu_seconds(t.thread.cpu_clock);
    const std::uint64_t events = t.events.load(std::memory_order_relaxed);
    // A clock that can no longer be read reports 0, below the last reading; the clamp makes that a
    // share of 0 instead of a negative one.
    shares[i] = std::max(0.0, cpu - t.cpu_secs) / secs;
    rates[i] = static_cast<double>(events - t.events_at) / secs;
    t.cpu_secs = cpu;
    t.events_at = events;
    // Moves the load part of the way to the new share: with weight 0.2, a load of 0.5 and a share
    // of 1.0 give 0.6.
    t.load += (shares[i] - t.load) * weight;
    // A thread that gave or took during this sample is judged by the next.
    t.settling = std::exchange(t.moved, false);
    settling[i] = t.settling;
  }
  // Plans from the raw shares of this sample, not the smoothed loads. The result replaces whatever
  // was left of the previous plan.
  const auto handovers = plan(shares, rates, std::span<const bool>(settling.get(), n), shares_);
  for (std::size_t i = 0; i < n; ++i) {
    threads_[i]->handover = handovers[i];
    threads_[i]->handing.store(handovers[i].has_value(), std::memory_order_relaxed);
  }
  sampled_at_ = now;
  next_sample_ns_.store(mono_ns(now + kSampleEvery), std::memory_order_relaxed);
}

void ConnectionFill::tick(MonoTime now) {
  if (mono_ns(now) < next_sample_ns_.load(std::memory_order_relaxed)) return;
  // If the lock is taken, this tick is skipped rather than making a connection's thread wait; a
  // later one can sample.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock) sample_locked(now);
}

boost::asio::any_io_executor ConnectionFill::next(MonoTime now) {
  assert(!threads_.empty());
  std::lock_guard lock(mutex_);
  sample_locked(now);
  current_ = choose(loads_locked(), current_, shares_);
  return threads_[current_]->thread.executor;
}

std::vector<double> ConnectionFill::loads_locked() const {
  std::vector<double> out;
  out.reserve(threads_.size());
  for (const auto& t : threads_) out.push_back(t->load);
  return out;
}

std::vector<double> ConnectionFill::loads() const {
  std::lock_guard lock(mutex_);
  return loads_locked();
}

// Returns size() for an executor that is not in the list, which the seats test for.
std::size_t ConnectionFill::index_of(const boost::asio::any_io_executor& ex) const {
  for (std::size_t i = 0; i < threads_.size(); ++i)
    if (threads_[i]->thread.executor == ex) return i;
  return threads_.size();
}

// Lets one connection go and charges its rate to the budget. The last one may overshoot: 300 with
// connections of 120 goes to 180, 60, then -60, so three leave before the handover ends.
std::optional<std::size_t> ConnectionFill::take(std::size_t index, double rate) {
  std::lock_guard lock(mutex_);
  auto& t = *threads_[index];
  if (!t.handover) return std::nullopt;
  const std::size_t to = t.handover->to;
  t.handover->events_per_sec -= rate;
  if (t.handover->events_per_sec <= 0) {
    t.handover.reset();
    t.handing.store(false, std::memory_order_relaxed);
  }
  t.moved = true;
  threads_[to]->moved = true;
  handed_on_.fetch_add(1, std::memory_order_relaxed);
  return to;
}

// ---- ConnectionSeat ----

ConnectionSeat::ConnectionSeat(ConnectionFill* fill, const boost::asio::any_io_executor& ex, MonoTime now)
    : since_(now) {
  if (!fill) return;
  const std::size_t i = fill->index_of(ex);
  if (i >= fill->size()) return;
  fill_ = fill;
  index_ = static_cast<std::uint32_t>(i);
}

// Call before ask(), which spends the rate worked out here. The seat must have a fill. If no time
// has passed the rate is 0.
void ConnectionSeat::reckon(MonoTime now) {
  const double secs = std::chrono::duration<double>(now - since_).count();
  rate_ = secs > 0 ? static_cast<double>(events_) / secs : 0;
  events_ = 0;
  since_ = now;
  fill_->tick(now);
}

// Only notes the target; index_ stays on the old thread until moved_to() confirms the move.
bool ConnectionSeat::ask() {
  auto to = fill_->take(index_, rate_);
  if (!to) return false;
  target_ = static_cast<std::uint32_t>(*to);
  return true;
}

void ConnectionSeat::moved_to(const boost::asio::any_io_executor& ex) {
  const std::size_t i = fill_->index_of(ex);
  if (i < fill_->size()) index_ = static_cast<std::uint32_t>(i);
}

}  // namespace hostdesk::platform
