#pragma once
// Copies bound for Syncplay connections, held for a moment while the relay
// is busy so that each connection gets the copies of several packets in one
// send.
//
// Why: a loopback or network send costs several times more than sealing a
// copy, and most of it is waking the receiving side. A member of a room of
// eight receives 350 copies a second; a connection's send that waits two and
// a half milliseconds after its first copy takes the copies that came from
// the other speakers meanwhile, about two per send. While the relay forwards
// fewer packets than `min_packets_per_sec` (measured over the last tenth of
// a second) nothing is held: a quiet room pays no delay.
//
// How: copies go into their connections' queues at once, inside an
// OutboundDeferScope, so a connection's first copy defers its write instead
// of making it; everything pushed to that connection later waits with it,
// and nothing can overtake. The deferred connections wait in the order of
// their first copy, each until `hold` after it. Each connection's wait
// starts with its own first copy: a batch for everyone, cut at one moment,
// would send many copies before they had waited at all, and share fewer
// sends for the same longest wait.
//
// The batch's own thread writes the connections that are due, never a
// thread that forwards packets: writing a few hundred connections takes
// milliseconds, in which that thread's own connections would go unread.
// When many are due at once (the thread fell behind), they are cut into
// shares (kVoiceSendSpread) that threads of the batch's own write side by
// side. When holding stops, what waits is written at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "syncplay/server/outbound.h"

namespace hostdesk::syncplay {

struct ConnectionSink;

inline constexpr std::chrono::microseconds kVoiceCopyHold{2500};
inline constexpr std::uint32_t kVoiceBatchingPacketsPerSec = 1000;
// Connections due within this much of the first are written with it.
inline constexpr std::chrono::microseconds kVoiceDueTogether{250};
// One share per 48 connections due at once, at most three.
inline constexpr FlushSpread kVoiceSendSpread{.per_share = 48, .max_shares = 3};

class VoiceCopyBatch {
 public:
  struct Copy {
    std::shared_ptr<ConnectionSink> sink;
    std::shared_ptr<const std::string> bytes;
    platform::MonoTime queued_at{};
  };

  VoiceCopyBatch(std::chrono::microseconds hold = kVoiceCopyHold,
                 std::uint32_t min_packets_per_sec = kVoiceBatchingPacketsPerSec);
  // Stops the batch's threads; what still waits is written.
  ~VoiceCopyBatch();
  VoiceCopyBatch(const VoiceCopyBatch&) = delete;
  VoiceCopyBatch& operator=(const VoiceCopyBatch&) = delete;

  // The copies of one forwarded packet, in recipient order; `copies` is left
  // empty. Queued now; written by the caller's flush scope unless held.
  void deliver(std::vector<Copy>& copies);
  // Changes when copies are held (a hold of 0 holds nothing).
  void set_policy(std::chrono::microseconds hold, std::uint32_t min_packets_per_sec);
  // Connections whose write waits now (tests).
  std::size_t held() const;

 private:
  using Steady = std::chrono::steady_clock;
  struct Waiting {
    Steady::time_point due;
    DeferredFlush flush;
  };
  void run();
  // The batch thread's helper: hands one share to a sender thread.
  void send_share(std::function<void()> work);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;  // in the order of their due times
  std::chrono::microseconds hold_;
  std::uint32_t min_per_window_;
  Steady::time_point window_start_{};
  std::uint32_t window_packets_ = 0;
  bool busy_ = false;  // the last window reached min_per_window_
  bool stopping_ = false;
  bool idle_ = false;  // the thread waits with nothing waiting
  std::thread thread_;  // started with the first held copy

  // The threads that send shares, started as they are first needed. Only
  // the batch thread touches these (and the destructor once it has ended).
  struct ShareSender;
  std::vector<std::unique_ptr<ShareSender>> senders_;
  std::size_t next_sender_ = 0;
  FlushHelper share_helper_;
};

}  // namespace hostdesk::syncplay
