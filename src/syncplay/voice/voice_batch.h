#pragma once
// Copies bound for Syncplay connections, held for a moment while the relay
// is busy so that each connection gets the copies of several packets in one
// send.
//
// Why: a loopback or network send costs several times more than sealing a
// copy, and most of it is waking the receiving side. A member of a room of
// eight receives 350 copies a second; held for two and a half milliseconds,
// copies from different speakers share sends and wake-ups. While the relay
// forwards fewer packets than `min_packets_per_sec` (measured over the last
// tenth of a second) nothing is held: a quiet room pays no delay.
//
// Order: copies reach each connection's queue in the order the relay made
// them. Batches are handed to the queues one at a time, and while a batch is
// held, later copies join it even when holding has just stopped.
//
// A held batch goes out by the batch's own thread once it is `hold` old,
// never by a thread that forwards packets: sending one batch to a few
// hundred connections takes milliseconds, in which that thread's own
// connections would go unread. A batch for many connections is cut into
// shares (kVoiceSendSpread) that threads of the batch's own send side by
// side; alone, the batch thread keeps up with fifty busy rooms only by
// letting each batch grow older and larger until its sends fit its age,
// 5 to 10 ms. A connection is in one share of a batch, and its copies wait
// in its own queue in the order they were made, whichever thread sends them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// One share per 96 connections of a batch, at most three: fifty rooms of
// eight make batches of about two hundred connections.
inline constexpr FlushSpread kVoiceSendSpread{.per_share = 96, .max_shares = 3};

class VoiceCopyBatch {
 public:
  struct Copy {
    std::shared_ptr<ConnectionSink> sink;
    std::shared_ptr<const std::string> bytes;
    platform::MonoTime queued_at{};
  };

  VoiceCopyBatch(std::chrono::microseconds hold = kVoiceCopyHold,
                 std::uint32_t min_packets_per_sec = kVoiceBatchingPacketsPerSec);
  // Stops the batch's thread; copies still held are queued.
  ~VoiceCopyBatch();
  VoiceCopyBatch(const VoiceCopyBatch&) = delete;
  VoiceCopyBatch& operator=(const VoiceCopyBatch&) = delete;

  // The copies of one forwarded packet, in recipient order; `copies` is left
  // empty. Queued now (and sent by the caller's flush scope) unless held.
  void deliver(std::vector<Copy>& copies);
  // Changes when copies are held (a hold of 0 holds nothing).
  void set_policy(std::chrono::microseconds hold, std::uint32_t min_packets_per_sec);
  // Copies waiting now (tests).
  std::size_t held() const;

 private:
  using Steady = std::chrono::steady_clock;
  // Queues every held copy, in order; called with `lock` held, returns with
  // it released. The sends go out when the caller's flush scope ends.
  void release(std::unique_lock<std::mutex>& lock);
  void run();
  // The batch thread's helper: hands one share to a sender thread.
  void send_share(std::function<void()> work);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Copy> held_;
  Steady::time_point held_since_{};
  std::chrono::microseconds hold_;
  std::uint32_t min_per_window_;
  Steady::time_point window_start_{};
  std::uint32_t window_packets_ = 0;
  bool busy_ = false;  // the last window reached min_per_window_
  bool stopping_ = false;
  bool idle_ = false;  // the thread waits with no batch held
  // Taken before `mutex_` is let go by a release, held while its copies are
  // queued: the next batch cannot overtake it.
  std::mutex order_;
  std::thread thread_;  // started with the first held copy

  // The threads that send shares, started as they are first needed. Only
  // the batch thread touches these (and the destructor once it has ended).
  struct ShareSender;
  std::vector<std::unique_ptr<ShareSender>> senders_;
  std::size_t next_sender_ = 0;
  FlushHelper share_helper_;
};

}  // namespace hostdesk::syncplay
