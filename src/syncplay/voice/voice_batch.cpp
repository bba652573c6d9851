#include "syncplay/voice/voice_batch.h"

#include "syncplay/server/outbound.h"
#include "syncplay/voice/voice_relay.h"

namespace hostdesk::syncplay {

namespace {
constexpr auto kRateWindow = std::chrono::milliseconds(100);

std::uint32_t per_window(std::uint32_t per_sec) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(per_sec) * kRateWindow.count() + 999) / 1000);
}
}  // namespace

// A thread that runs the shares handed to it, in the order they came.
struct VoiceCopyBatch::ShareSender {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::function<void()>> work;
  bool stopping = false;
  std::thread thread;

  ShareSender() : thread([this] { run(); }) {}
  // Runs what was handed over first.
  ~ShareSender() {
    {
      std::lock_guard lk(mutex);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
  }
  void post(std::function<void()> share) {
    {
      std::lock_guard lk(mutex);
      work.push_back(std::move(share));
    }
    wake.notify_one();
  }
  void run() {
    std::vector<std::function<void()>> now;
    std::unique_lock lk(mutex);
    for (;;) {
      wake.wait(lk, [this] { return stopping || !work.empty(); });
      if (work.empty()) return;
      now.swap(work);
      lk.unlock();
      for (auto& share : now) share();
      now.clear();
      lk.lock();
    }
  }
};

VoiceCopyBatch::VoiceCopyBatch(std::chrono::microseconds hold, std::uint32_t min_packets_per_sec)
    : hold_(hold),
      min_per_window_(per_window(min_packets_per_sec)),
      share_helper_([this](std::function<void()> work) { send_share(std::move(work)); }) {}

VoiceCopyBatch::~VoiceCopyBatch() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  senders_.clear();
  OutboundFlushScope flush;
  std::unique_lock lk(mutex_);
  if (!held_.empty()) release(lk);
}

void VoiceCopyBatch::set_policy(std::chrono::microseconds hold, std::uint32_t min_packets_per_sec) {
  std::lock_guard lk(mutex_);
  hold_ = hold;
  min_per_window_ = per_window(min_packets_per_sec);
  // Decided afresh by the next packet.
  window_start_ = {};
  window_packets_ = 0;
}

std::size_t VoiceCopyBatch::held() const {
  std::lock_guard lk(mutex_);
  return held_.size();
}

void VoiceCopyBatch::deliver(std::vector<Copy>& copies) {
  // Declared before the lock: the sends of a release go out after it.
  OutboundFlushScope flush;
  std::unique_lock lk(mutex_);
  const auto now = Steady::now();
  if (now - window_start_ >= kRateWindow) {
    // A window long past (the relay fell quiet) says nothing about now.
    busy_ = window_packets_ >= min_per_window_ && now - window_start_ < 2 * kRateWindow;
    window_start_ = now;
    window_packets_ = 0;
  }
  ++window_packets_;
  const bool hold = (busy_ || min_per_window_ == 0) && hold_.count() > 0 && !stopping_;
  if (!hold && held_.empty()) {
    // A release may still be queueing the last held copies: these go in
    // behind them.
    std::unique_lock order(order_);
    lk.unlock();
    for (auto& c : copies) deliver_on_connection(*c.sink, std::move(c.bytes), c.queued_at);
    copies.clear();
    return;
  }
  const bool first = held_.empty();
  if (first) held_since_ = now;
  for (auto& c : copies) held_.push_back(std::move(c));
  copies.clear();
  if (!hold) {
    release(lk);
    return;
  }
  // Even a batch that is due now is the batch thread's to send (this thread
  // goes back to reading). That thread needs a word only when it waits for
  // no batch at all; one waiting for an older batch's time looks again when
  // it wakes.
  if (first && !thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
  } else if (first && idle_) {
    lk.unlock();
    wake_.notify_one();
  }
}

void VoiceCopyBatch::release(std::unique_lock<std::mutex>& lock) {
  std::vector<Copy> ready;
  ready.swap(held_);
  std::unique_lock order(order_);
  lock.unlock();
  for (auto& c : ready) deliver_on_connection(*c.sink, std::move(c.bytes), c.queued_at);
  order.unlock();
}

void VoiceCopyBatch::run() {
  std::unique_lock lk(mutex_);
  while (!stopping_) {
    if (held_.empty()) {
      idle_ = true;
      wake_.wait(lk);
      idle_ = false;
      continue;
    }
    const auto due = held_since_ + hold_;
    if (Steady::now() < due) {
      wake_.wait_until(lk, due);
      continue;
    }
    {
      OutboundFlushScope flush(&share_helper_, kVoiceSendSpread);
      next_sender_ = 0;
      release(lk);
    }
    lk.lock();
  }
}

void VoiceCopyBatch::send_share(std::function<void()> work) {
  if (next_sender_ == senders_.size()) senders_.push_back(std::make_unique<ShareSender>());
  senders_[next_sender_++]->post(std::move(work));
}

}  // namespace hostdesk::syncplay
