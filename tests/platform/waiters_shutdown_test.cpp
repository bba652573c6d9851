// Tasks suspended on the runtime's primitives when their execution context
// goes away: they are destroyed with it, even when their own frame is what
// keeps the primitive alive, and a primitive that outlives the context still
// wakes the waiters of other contexts.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/broadcast.h"
#include "platform/runtime/channels.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/watch.h"
#include "support/wait_for.h"

namespace {

namespace asio = boost::asio;
using namespace hostdesk::platform;
using namespace std::chrono_literals;

// Sets its flag when the frame holding it is destroyed.
struct FrameGone {
  explicit FrameGone(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  FrameGone(FrameGone&& o) noexcept : flag(std::move(o.flag)) {}
  ~FrameGone() {
    if (flag) *flag = true;
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

// Each case starts a task that waits forever on a primitive only its own
// frame holds.
struct Case {
  std::string name;
  std::function<Task<void>(FrameGone)> make;
};

Task<void> wait_notify(std::shared_ptr<Notify> n, FrameGone) { co_await n->wait(); }
Task<void> recv_queue(std::shared_ptr<Queue<int>> q, FrameGone) { (void)co_await q->recv(); }
Task<void> send_full_queue(std::shared_ptr<Queue<int>> q, FrameGone) {
  co_await q->send(1);
  co_await q->send(2);  // capacity 1: waits for room
}
Task<void> lock_held_mutex(std::shared_ptr<AsyncMutex> m, FrameGone) {
  auto first = co_await m->lock();
  auto second = co_await m->lock();
}
Task<void> watch_changes(Watch<int>::Receiver r, FrameGone) { (void)co_await r.changed(); }
Task<void> broadcast_recv(Broadcast<int>::Receiver r, FrameGone) { (void)co_await r.recv(); }

const Case kCases[] = {
    {"notify", [](FrameGone g) { return wait_notify(std::make_shared<Notify>(), std::move(g)); }},
    {"queue_recv", [](FrameGone g) { return recv_queue(std::make_shared<Queue<int>>(1), std::move(g)); }},
    {"queue_send",
     [](FrameGone g) { return send_full_queue(std::make_shared<Queue<int>>(1), std::move(g)); }},
    {"async_mutex",
     [](FrameGone g) { return lock_held_mutex(std::make_shared<AsyncMutex>(), std::move(g)); }},
    {"watch", [](FrameGone g) { return watch_changes(Watch<int>(0).subscribe(), std::move(g)); }},
    {"broadcast", [](FrameGone g) { return broadcast_recv(Broadcast<int>(4).subscribe(), std::move(g)); }},
};

TEST(WaitersShutdown, ATaskWaitingOnAPrimitiveOfItsOwnIsDestroyedWithItsContext) {
  for (const auto& c : kCases) {
    for (const bool on_strand : {false, true}) {
      SCOPED_TRACE(c.name + (on_strand ? " on a strand" : ""));
      auto gone = std::make_shared<std::atomic<bool>>(false);
      {
        asio::io_context io;
        asio::any_io_executor ex = io.get_executor();
        if (on_strand) ex = asio::make_strand(io);
        asio::co_spawn(ex, c.make(FrameGone(gone)), asio::detached);
        io.poll();  // runs the task up to its wait
        ASSERT_FALSE(*gone) << "the task ended instead of waiting";
      }
      EXPECT_TRUE(*gone);
    }
  }
}

// Parameters, not lambda captures: the frames outlive the statements that start them.
Task<void> wait_then_set(Notify* n, std::atomic<bool>* done) {
  co_await n->wait();
  if (done) *done = true;
}
Task<void> lock_then_set(AsyncMutex* m, std::atomic<bool>* done) {
  auto guard = co_await m->lock();
  if (done) *done = true;
}

TEST(WaitersShutdown, APrimitiveThatOutlivesAContextStillWakesTheWaitersOfAnother) {
  Notify n;
  AsyncMutex m;
  auto held = m.try_lock();
  {
    asio::io_context gone_io;
    asio::co_spawn(gone_io, wait_then_set(&n, nullptr), asio::detached);
    asio::co_spawn(gone_io, lock_then_set(&m, nullptr), asio::detached);
    gone_io.poll();
  }
  asio::io_context io;
  std::atomic<bool> woke{false};
  std::atomic<bool> locked{false};
  asio::co_spawn(io, wait_then_set(&n, &woke), asio::detached);
  asio::co_spawn(io, lock_then_set(&m, &locked), asio::detached);
  io.poll();
  // The first waiters in line belong to the context that is gone: the one
  // wake-up and the hand-over of the lock must reach the live ones instead.
  n.notify();
  held.unlock();
  EXPECT_TRUE(hostdesk::test::wait_for(
      [&] {
        io.poll();
        return woke.load() && locked.load();
      },
      5s, 1ms));
}

}  // namespace
