#pragma once
// Where a server puts its connections so that as few connection threads
// serve them as their load needs.
//
// Every thread that serves connections sleeps between their events and is
// woken for each; spread over many threads, a quiet load costs a wake-up
// and a context switch on each of them for what one thread would take in a
// single wake. So new connections go to the first thread until it is busy
// (see Shares; its load is averaged over the last seconds), then to the next
// one that is not, and back to an earlier one once it is idle again. When
// every thread is busy the least busy one takes them.
//
// A connection that becomes busy after it was placed (voice, say) can make
// its thread busy where it already is. So a thread that was busy over the
// last sample while another was idle hands connections on to that one, each
// asking through its ConnectionSeat as its events come (the busiest ask
// most often): as many events a second as bring the two threads halfway to
// the middle between the lines, assuming an event costs the same on either.
// A thread that gave or took connections waits out one whole sample before
// it does either again, so that it is judged by what it carries now.
//
// Thread-safe: the accept loop places connections, and every connection's
// seat counts its events and asks, on its own thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "platform/runtime/connection_executors.h"

namespace hostdesk::platform {

class ConnectionFill {
 public:
  // Shares of a core above which a thread counts as busy, and below which
  // as idle again.
  struct Shares {
    double busy = 0.75;
    double idle = 0.5;
  };
  // How often the threads' CPU clocks are read.
  static constexpr std::chrono::milliseconds kSampleEvery{100};
  // The time over which a thread's load is averaged for placing.
  static constexpr std::chrono::milliseconds kAveragedOver{2000};

  // What one busy thread may hand on until the next sample.
  struct Handover {
    std::size_t to = 0;
    double events_per_sec = 0;  // of its connections' events, in all
  };

  explicit ConnectionFill(std::vector<ConnectionThread> threads);
  ConnectionFill(std::vector<ConnectionThread> threads, Shares shares);

  // The executor for the next connection; `threads` must not have been empty.
  boost::asio::any_io_executor next(MonoTime now);

  // Each thread's averaged share of a core as last sampled.
  std::vector<double> loads() const;

  // The choice alone: the thread that takes the next connection given each
  // thread's load and the one that took the last.
  static std::size_t choose(std::span<const double> loads, std::size_t current, Shares shares);
  static std::size_t choose(std::span<const double> loads, std::size_t current);

  // The plan alone: for each thread, given its share of a core and its
  // events a second over the last sample, what it hands on and to which
  // thread (the first idle one). `settling` threads neither give nor take.
  static std::vector<std::optional<Handover>> plan(std::span<const double> shares,
                                                   std::span<const double> events_per_sec,
                                                   std::span<const bool> settling, Shares lines);

  // For the seats.
  std::size_t size() const { return threads_.size(); }
  // The index of `ex` among the threads; size() when it is none of them.
  std::size_t index_of(const boost::asio::any_io_executor& ex) const;
  const boost::asio::any_io_executor& executor(std::size_t index) const {
    return threads_[index]->thread.executor;
  }
  void count_event(std::size_t index) { threads_[index]->events.fetch_add(1, std::memory_order_relaxed); }
  // Samples when one is due (cheap when not).
  void tick(MonoTime now);
  // True while `index` hands connections on.
  bool handing_over(std::size_t index) const {
    return threads_[index]->handing.load(std::memory_order_relaxed);
  }
  // Takes a connection of `rate` events a second off `index`: the thread to
  // move it to, or nothing once `index` has handed on enough.
  std::optional<std::size_t> take(std::size_t index, double rate);
  // Connections handed on so far (take's answers).
  std::uint64_t handed_on() const { return handed_on_.load(std::memory_order_relaxed); }

 private:
  // One cache line each: every thread bumps its own event count.
  struct alignas(64) Thread {
    explicit Thread(ConnectionThread t) : thread(std::move(t)) {}
    ConnectionThread thread;
    std::atomic<std::uint64_t> events{0};
    std::atomic<bool> handing{false};
    // Guarded by mutex_:
    double cpu_secs = 0;          // at the last sample
    std::uint64_t events_at = 0;  // the count at the last sample
    double load = 0;              // averaged share of a core
    bool moved = false;           // gave or took since the last sample
    bool settling = false;        // gave or took in the sample before
    std::optional<Handover> handover;
  };
  void sample_locked(MonoTime now);
  std::vector<double> loads_locked() const;

  std::vector<std::unique_ptr<Thread>> threads_;
  Shares shares_;
  mutable std::mutex mutex_;
  std::size_t current_ = 0;
  MonoTime sampled_at_{};
  bool sampled_ = false;
  std::atomic<std::int64_t> next_sample_ns_{0};
  std::atomic<std::uint64_t> handed_on_{0};
};

// A connection's place in a fill: counts the connection's events and, while
// its thread hands connections on, says when it should move and where.
// Lives with the connection, on its thread; the fill must outlive it.
class ConnectionSeat {
 public:
  // Events counted before the connection's rate is first known, and between
  // two reckonings of it.
  static constexpr std::uint32_t kEventsPerReckoning = 16;

  ConnectionSeat() = default;  // no seat: never moves
  // No seat either when `ex` is none of the fill's threads.
  ConnectionSeat(ConnectionFill* fill, const boost::asio::any_io_executor& ex, MonoTime now);

  bool placed() const { return fill_ != nullptr; }
  // One event of the connection at about `now` (read only when needed);
  // true when the connection should go to target() now. A connection that
  // cannot go at this moment (`can_go` false) is only counted.
  template <class Now>
  bool on_event(Now&& now, bool can_go) {
    if (!fill_) return false;
    fill_->count_event(index_);
    if (++events_ == kEventsPerReckoning) reckon(now());
    if (!can_go || rate_ <= 0 || !fill_->handing_over(index_)) return false;
    return ask();
  }
  const boost::asio::any_io_executor& target() const { return fill_->executor(target_); }
  // The connection has moved to `ex` (or, when the move failed, is still
  // where it was: pass its own executor).
  void moved_to(const boost::asio::any_io_executor& ex);

 private:
  void reckon(MonoTime now);
  bool ask();

  ConnectionFill* fill_ = nullptr;
  MonoTime since_{};
  double rate_ = 0;  // events a second over the last reckoning
  std::uint32_t index_ = 0;
  std::uint32_t events_ = 0;
  std::uint32_t target_ = 0;
};

}  // namespace hostdesk::platform
