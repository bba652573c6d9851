#include "platform/runtime/waiters.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace hostdesk::platform::detail {

struct Waiters::Node {
  Node(Handler h, asio::any_io_executor e) : handler(std::move(h)), home(std::move(e)) {}
  Handler handler;
  asio::any_io_executor home;  // the waiting coroutine's executor
  std::list<std::shared_ptr<Node>>::iterator position;
  bool queued = false;
};

Task<boost::system::error_code> Waiters::wait_impl(ReadyCheck& ready) {
  auto home = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, &ready, &home](auto handler) { start(Handler(std::move(handler)), std::move(home), ready); },
      token);
  co_return ec;
}

void Waiters::start(Handler handler, asio::any_io_executor home, ReadyCheck& ready) {
  auto slot = handler.get_cancellation_slot();
  auto node = std::make_shared<Node>(std::move(handler), std::move(home));
  {
    std::lock_guard lock(mutex_);
    if (!ready()) {
      node->position = nodes_.insert(nodes_.end(), node);
      node->queued = true;
      if (slot.is_connected()) {
        slot.assign([this, weak = std::weak_ptr<Node>(node)](asio::cancellation_type) {
          if (auto n = weak.lock()) cancel(n);
        });
      }
      return;
    }
  }
  complete(std::move(node), {});
}

void Waiters::cancel(const std::shared_ptr<Node>& node) {
  {
    std::lock_guard lock(mutex_);
    if (!node->queued) return;  // a wake-up got there first
    nodes_.erase(node->position);
    node->queued = false;
  }
  complete(node, asio::error::operation_aborted);
}

bool Waiters::wake_one_locked() {
  if (nodes_.empty()) return false;
  auto node = std::move(nodes_.front());
  nodes_.pop_front();
  node->queued = false;
  complete(std::move(node), {});
  return true;
}

void Waiters::wake_all_locked() {
  while (wake_one_locked()) {
  }
}

void Waiters::complete(std::shared_ptr<Node> node, boost::system::error_code ec) {
  // Posting only queues the resumption, so this is safe under the owner's
  // lock, and the waiter never runs on the waker's stack.
  auto home = node->home;
  asio::post(home, [node = std::move(node), ec]() mutable {
    auto slot = node->handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(node->handler)(ec);
  });
}

}  // namespace hostdesk::platform::detail
