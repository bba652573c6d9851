/*
 * Carries a decision from a sender to its receivers through a shared state guarded by a mutex.
 * Each send raises a version, and a receiver compares it with the last one it saw, so a change
 * stays visible until polled, though several sends between two polls show only the latest value.
 * Wakers carry no value; they just tell the receiver's owner to poll.
 */
#include "syncplay/devices/devices_decision.h"

#include <vector>

namespace hostdesk::syncplay::devices {

// Copies the callbacks and unlocks before calling them, because a waker may call poll or
// set_waker, which lock the same non-recursive mutex. A waker cleared in the meantime can
// therefore still run once.
void detail::DecisionState::notify_locked_then_unlock(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> to_wake;
  to_wake.reserve(wakers.size());
  for (auto& [id, fn] : wakers) to_wake.push_back(fn);
  lock.unlock();
  for (auto& fn : to_wake) fn();
}

DecisionReceiver::DecisionReceiver(std::shared_ptr<detail::DecisionState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  // Starting at the current version means a value sent before subscribing is not reported as a
  // change.
  seen_ = state_->version;
}

DecisionReceiver::~DecisionReceiver() { clear_waker(); }

DecisionReceiver::DecisionReceiver(DecisionReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_), waker_id_(other.waker_id_) {
  other.waker_id_ = 0;
}

DecisionReceiver& DecisionReceiver::operator=(DecisionReceiver&& other) noexcept {
  if (this != &other) {
    clear_waker();
    state_ = std::move(other.state_);
    seen_ = other.seen_;
    waker_id_ = other.waker_id_;
    other.waker_id_ = 0;
  }
  return *this;
}

DecisionEvent DecisionReceiver::poll() {
  if (!state_) return {DecisionEvent::Kind::closed, Decision::pending};
  std::lock_guard lock(state_->mutex);
  if (state_->version != seen_) {
    seen_ = state_->version;
    return {DecisionEvent::Kind::changed, state_->value};
  }
  if (state_->closed) return {DecisionEvent::Kind::closed, state_->value};
  return {};
}

void DecisionReceiver::set_waker(std::function<void()> wake) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (waker_id_ != 0) state_->wakers.erase(waker_id_);
  waker_id_ = state_->next_waker++;
  state_->wakers.emplace(waker_id_, std::move(wake));
}

void DecisionReceiver::clear_waker() {
  if (!state_ || waker_id_ == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->wakers.erase(waker_id_);
  waker_id_ = 0;
}

DecisionSender::DecisionSender() : state_(std::make_shared<detail::DecisionState>()) {}

DecisionSender::~DecisionSender() { close(); }

DecisionSender& DecisionSender::operator=(DecisionSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void DecisionSender::send(Decision value) {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->value = value;
  ++state_->version;
  state_->notify_locked_then_unlock(lock);
}

DecisionReceiver DecisionSender::subscribe() const { return DecisionReceiver(state_); }

void DecisionSender::close() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->notify_locked_then_unlock(lock);
  // Must follow the notify, which releases the lock: with no receiver left, this reset destroys
  // the state and its mutex.
  state_.reset();
}

}  // namespace hostdesk::syncplay::devices
