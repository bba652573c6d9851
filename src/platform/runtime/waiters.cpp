#include "platform/runtime/waiters.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace hostdesk::platform::detail {

// A suspended wait is also known to the execution context its task runs on:
// when that context shuts down (io_context destruction, Runtime::shutdown),
// the waits still pending are abandoned and their tasks destroyed, as Asio
// does with the handlers it holds itself. Without that, a task waiting on a
// primitive that its own frame keeps alive (a queue, a notify) would never
// be freed. Later wake-ups skip an abandoned wait.

namespace {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// One wait as its context sees it.
struct PendingWait {
  PendingWait(Handler h, asio::any_io_executor e) : handler(std::move(h)), home(std::move(e)) {}

  // The handler with the executor to resume it on, unless already taken:
  // resumed, or abandoned by the context.
  std::optional<std::pair<Handler, asio::any_io_executor>> claim() {
    std::lock_guard lock(mutex);
    if (taken) return std::nullopt;
    taken = true;
    return std::pair{std::move(handler), std::move(home)};
  }
  bool is_taken() {
    std::lock_guard lock(mutex);
    return taken;
  }
  // The executor to post the resumption to, unless already taken.
  std::optional<asio::any_io_executor> home_if_pending() {
    std::lock_guard lock(mutex);
    if (taken) return std::nullopt;
    return home;
  }

 private:
  std::mutex mutex;  // guards handler, home and taken
  Handler handler;
  asio::any_io_executor home;  // the waiting coroutine's executor
  bool taken = false;
};

// The pending waits of one execution context. Shared with the waits, so one
// that outlives its context (inside a primitive that lives longer) can still
// take itself off the list.
struct Registry {
  std::mutex mutex;
  bool shut_down = false;
  std::list<std::weak_ptr<PendingWait>> waits;
};

// Lives in the execution context, so its shutdown comes with the context's.
class RegistryService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RegistryService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<Registry>()) {}

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<PendingWait>> pending;
    {
      std::lock_guard lock(registry_->mutex);
      registry_->shut_down = true;
      pending.assign(registry_->waits.begin(), registry_->waits.end());
    }
    // Destroying a handler destroys its task, which may free other waits
    // (their entries expire) or primitives; no lock is held meanwhile.
    for (auto& weak : pending) {
      auto wait = weak.lock();
      if (!wait) continue;
      auto claimed = wait->claim();
      if (!claimed) continue;
      auto slot = claimed->first.get_cancellation_slot();
      if (slot.is_connected()) slot.clear();
    }
  }

  std::shared_ptr<Registry> registry_;
};

asio::execution_context::id RegistryService::id;

}  // namespace

struct Waiters::Node : PendingWait {
  using PendingWait::PendingWait;
  ~Node() {
    if (!registry) return;
    std::lock_guard lock(registry->mutex);
    registry->waits.erase(registered_at);
  }

  std::list<std::shared_ptr<Node>>::iterator position;  // owner's lock
  bool queued = false;                                  // owner's lock
  std::shared_ptr<Registry> registry;
  std::list<std::weak_ptr<PendingWait>>::iterator registered_at;  // registry's lock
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
  auto& context = asio::query(home, asio::execution::context);
  auto node = std::make_shared<Node>(std::move(handler), std::move(home));
  {
    auto registry = asio::use_service<RegistryService>(context).registry();
    std::lock_guard lock(registry->mutex);
    if (registry->shut_down) return;  // the context is going away: so is the task
    node->registered_at = registry->waits.insert(registry->waits.end(), node);
    node->registry = std::move(registry);
  }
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
  while (!nodes_.empty()) {
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    node->queued = false;
    if (node->is_taken()) continue;  // abandoned: its context shut down
    complete(std::move(node), {});
    return true;
  }
  return false;
}

void Waiters::wake_all_locked() {
  while (wake_one_locked()) {
  }
}

void Waiters::complete(std::shared_ptr<Node> node, boost::system::error_code ec) {
  // Posting only queues the resumption, so this is safe under the owner's
  // lock, and the waiter never runs on the waker's stack. The handler is
  // claimed there, not here: until then the context may still abandon it.
  const auto home = node->home_if_pending();
  if (!home) return;
  asio::post(*home, [node = std::move(node), ec]() mutable {
    auto claimed = node->claim();
    if (!claimed) return;
    auto& handler = claimed->first;
    auto slot = handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

}  // namespace hostdesk::platform::detail
