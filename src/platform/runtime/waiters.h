#pragma once
// The one suspension mechanism behind the runtime primitives: a FIFO of
// suspended coroutines guarded by the owning primitive's std::mutex. Waiters
// always resume through a post to their own executor (never inline on the
// waker's stack), and a cancelled wait leaves the list at once.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "platform/runtime/runtime.h"

namespace hostdesk::platform::detail {

class Waiters {
 public:
  // `mutex` guards the owner's state and this list; it must outlive the list.
  explicit Waiters(std::mutex& mutex) : mutex_(mutex) {}
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Suspends the caller until woken, unless `ready` (called under the lock,
  // once, atomically with queueing) returns true. The result is
  // operation_aborted when the wait was cancelled before a wake-up reached it.
  template <class Ready>
  Task<boost::system::error_code> wait(Ready ready) {
    struct Check final : ReadyCheck {
      Ready& f;
      explicit Check(Ready& r) : f(r) {}
      bool operator()() override { return f(); }
    } check(ready);
    co_return co_await wait_impl(check);
  }

  // With the lock held: resumes the longest waiting task; false when none.
  bool wake_one_locked();
  // With the lock held: resumes every waiting task.
  void wake_all_locked();
  bool empty_locked() const { return nodes_.empty(); }

 private:
  struct ReadyCheck {
    virtual bool operator()() = 0;

   protected:
    ~ReadyCheck() = default;
  };
  struct Node;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Task<boost::system::error_code> wait_impl(ReadyCheck& ready);
  void start(Handler handler, asio::any_io_executor home, ReadyCheck& ready);
  void cancel(const std::shared_ptr<Node>& node);
  static void complete(std::shared_ptr<Node> node, boost::system::error_code ec);

  std::mutex& mutex_;
  std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace hostdesk::platform::detail
