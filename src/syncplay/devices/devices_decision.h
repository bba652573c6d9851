#pragma once
// The decision channel of one pending approval request: a cell that keeps its
// latest value and wakes every receiver when it changes. The request holds the
// sending side; when that goes away without a decision, receivers see the
// channel closed (the request vanished).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace hostdesk::syncplay::devices {

enum class Decision : std::uint8_t { pending = 0, approved = 1, denied = 2 };

namespace detail {
struct DecisionState {
  std::mutex mutex;
  Decision value = Decision::pending;
  std::uint64_t version = 0;
  bool closed = false;
  std::uint64_t next_waker = 1;
  std::map<std::uint64_t, std::function<void()>> wakers;

  void notify_locked_then_unlock(std::unique_lock<std::mutex>& lock);
};
}  // namespace detail

// What a receiver sees when it looks: a new value, the channel closed, or
// nothing new since it last looked.
struct DecisionEvent {
  enum class Kind : std::uint8_t { none, changed, closed } kind = Kind::none;
  Decision value = Decision::pending;
};

class DecisionReceiver {
 public:
  DecisionReceiver() = default;
  explicit DecisionReceiver(std::shared_ptr<detail::DecisionState> state);
  ~DecisionReceiver();
  DecisionReceiver(DecisionReceiver&& other) noexcept;
  DecisionReceiver& operator=(DecisionReceiver&& other) noexcept;
  DecisionReceiver(const DecisionReceiver&) = delete;
  DecisionReceiver& operator=(const DecisionReceiver&) = delete;

  bool valid() const { return state_ != nullptr; }
  // A value set after this receiver was made (or last looked) comes first;
  // only then is a closed channel reported.
  DecisionEvent poll();
  // Called (from any thread, without locks held) whenever the channel changes
  // or closes; replaces any earlier waker of this receiver.
  void set_waker(std::function<void()> wake);
  void clear_waker();

 private:
  std::shared_ptr<detail::DecisionState> state_;
  std::uint64_t seen_ = 0;
  std::uint64_t waker_id_ = 0;
};

// The sending side. Destroying it closes the channel.
class DecisionSender {
 public:
  DecisionSender();
  ~DecisionSender();
  DecisionSender(DecisionSender&& other) noexcept = default;
  DecisionSender& operator=(DecisionSender&& other) noexcept;
  DecisionSender(const DecisionSender&) = delete;
  DecisionSender& operator=(const DecisionSender&) = delete;

  void send(Decision value);
  DecisionReceiver subscribe() const;

 private:
  void close();
  std::shared_ptr<detail::DecisionState> state_;
};

}  // namespace hostdesk::syncplay::devices
