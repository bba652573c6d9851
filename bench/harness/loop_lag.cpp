/*
 * Measures how late an event loop runs its handlers, by re-arming a timer on it and storing each
 * delay. The loop's thread adds samples while other threads may reset or summarise them, so a
 * mutex guards the list.
 */
#include "harness/loop_lag.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>

namespace hostdesk::bench {

namespace {
constexpr auto kPeriod = std::chrono::milliseconds(5);
// At one sample every 5 ms this lasts about 87 minutes; later samples are dropped.
constexpr std::size_t kMaxSamples = 1 << 20;
}  // namespace

// Each pending wait holds a shared_ptr to this, so it can outlive the LoopLag that made it.
struct LoopLag::State : std::enable_shared_from_this<LoopLag::State> {
  explicit State(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point due;
  std::mutex mutex;
  std::vector<double> lag_ms;
  bool stopped = false;

  void arm() {
    // Counts on from the previous due time, not from now, so a stall shows in full: 20 ms late is
    // followed by samples of about 15, 10, 5 and 0.
    due += kPeriod;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      const double late =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - self->due).count();
      {
        std::lock_guard lock(self->mutex);
        // Returning without arming again ends the chain and drops the handler's reference.
        if (self->stopped) return;
        if (self->lag_ms.size() < kMaxSamples) self->lag_ms.push_back(std::max(late, 0.0));
      }
      self->arm();
    });
  }

  std::vector<double> sorted() {
    std::lock_guard lock(mutex);
    std::vector<double> v = lag_ms;
    std::sort(v.begin(), v.end());
    return v;
  }
};

LoopLag::LoopLag(boost::asio::io_context& io) : state_(std::make_shared<State>(io)) {
  state_->due = std::chrono::steady_clock::now();
  // The timer is first armed on the loop itself, because a steady_timer must not be used from two
  // threads at once.
  boost::asio::post(io, [s = state_] { s->arm(); });
}

LoopLag::~LoopLag() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
}

void LoopLag::reset() {
  std::lock_guard lock(state_->mutex);
  state_->lag_ms.clear();
}

namespace {
double at(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // Takes the nearest rank of a sorted list: for 200 samples p99 gives 0.99 * 199 + 0.5 = 197.51,
  // so index 197.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}
}  // namespace

double LoopLag::p99_ms() { return at(state_->sorted(), 0.99); }

std::string LoopLag::summary() {
  const auto v = state_->sorted();
  char buf[160];
  std::snprintf(buf, sizeof buf, "p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)", at(v, 0.5), at(v, 0.99),
                v.empty() ? 0.0 : v.back(), v.size());
  return buf;
}

}  // namespace hostdesk::bench
