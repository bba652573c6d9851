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
  for (auto& w : waiting_) flush_deferred(std::move(w.flush));
  waiting_.clear();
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
  return waiting_.size();
}

void VoiceCopyBatch::deliver(std::vector<Copy>& copies) {
  // Declared before the lock: what is written here goes out after it.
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
  if (!hold) {
    // What waits goes with this scope; these copies join it where they meet.
    std::vector<DeferredFlush> due;  // allocates only when something waits
    if (!waiting_.empty()) {
      due.reserve(waiting_.size());
      for (auto& w : waiting_) due.push_back(std::move(w.flush));
      waiting_.clear();
    }
    lk.unlock();
    for (auto& f : due) flush_deferred(std::move(f));
    for (auto& c : copies) deliver_on_connection(*c.sink, std::move(c.bytes), c.queued_at);
    copies.clear();
    return;
  }
  const auto until = now + hold_;
  lk.unlock();
  thread_local std::vector<DeferredFlush> deferred;
  deferred.clear();
  {
    OutboundDeferScope defer(deferred);
    for (auto& c : copies) deliver_on_connection(*c.sink, std::move(c.bytes), c.queued_at);
  }
  copies.clear();
  if (deferred.empty()) return;
  lk.lock();
  const bool first = waiting_.empty();
  for (auto& f : deferred) waiting_.push_back({until, std::move(f)});
  deferred.clear();
  // The thread needs a word only when it waits for nothing at all; one
  // waiting for an earlier due time looks again when it wakes.
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
  } else if (first && idle_) {
    lk.unlock();
    wake_.notify_one();
  }
}

void VoiceCopyBatch::run() {
  std::vector<DeferredFlush> due;
  std::unique_lock lk(mutex_);
  while (!stopping_) {
    if (waiting_.empty()) {
      idle_ = true;
      wake_.wait(lk);
      idle_ = false;
      continue;
    }
    const auto now = Steady::now();
    if (now < waiting_.front().due) {
      wake_.wait_until(lk, waiting_.front().due);
      continue;
    }
    const auto cut = now + kVoiceDueTogether;
    while (!waiting_.empty() && waiting_.front().due <= cut) {
      due.push_back(std::move(waiting_.front().flush));
      waiting_.pop_front();
    }
    lk.unlock();
    {
      OutboundFlushScope flush(&share_helper_, kVoiceSendSpread);
      next_sender_ = 0;
      for (auto& f : due) flush_deferred(std::move(f));
    }
    due.clear();
    lk.lock();
  }
}

void VoiceCopyBatch::send_share(std::function<void()> work) {
  if (next_sender_ == senders_.size()) senders_.push_back(std::make_unique<ShareSender>());
  senders_[next_sender_++]->post(std::move(work));
}

}  // namespace hostdesk::syncplay
