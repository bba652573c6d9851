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

}  // namespace

ConnectionFill::ConnectionFill(std::vector<ConnectionThread> threads)
    : ConnectionFill(std::move(threads), Shares{}) {}

ConnectionFill::ConnectionFill(std::vector<ConnectionThread> threads, Shares shares) : shares_(shares) {
  threads_.reserve(threads.size());
  for (auto& t : threads) threads_.push_back(Thread{std::move(t)});
}

std::size_t ConnectionFill::choose(std::span<const double> loads, std::size_t current, Shares shares) {
  // The first thread that may take it: an earlier one than the current only
  // once idle, so a thread near the line does not take turns with the next.
  for (std::size_t i = 0; i < loads.size(); ++i)
    if (loads[i] < (i < current ? shares.idle : shares.busy)) return i;
  return static_cast<std::size_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
}

std::size_t ConnectionFill::choose(std::span<const double> loads, std::size_t current) {
  return choose(loads, current, Shares{});
}

void ConnectionFill::sample(MonoTime now) {
  if (!sampled_) {
    for (auto& t : threads_) t.cpu_secs = cpu_seconds(t.thread.cpu_clock);
    sampled_at_ = now;
    sampled_ = true;
    return;
  }
  const auto elapsed = now - sampled_at_;
  if (elapsed < kSampleEvery) return;
  const double secs = std::chrono::duration<double>(elapsed).count();
  // A long gap since the last sample says all about the recent past there is.
  const double weight = std::min(1.0, secs / std::chrono::duration<double>(kAveragedOver).count());
  for (auto& t : threads_) {
    const double cpu = cpu_seconds(t.thread.cpu_clock);
    const double share = std::max(0.0, cpu - t.cpu_secs) / secs;
    t.cpu_secs = cpu;
    t.load += (share - t.load) * weight;
  }
  sampled_at_ = now;
}

const boost::asio::any_io_executor& ConnectionFill::next(MonoTime now) {
  assert(!threads_.empty());
  sample(now);
  current_ = choose(loads(), current_, shares_);
  return threads_[current_].thread.executor;
}

std::vector<double> ConnectionFill::loads() const {
  std::vector<double> out;
  out.reserve(threads_.size());
  for (const auto& t : threads_) out.push_back(t.load);
  return out;
}

}  // namespace hostdesk::platform
