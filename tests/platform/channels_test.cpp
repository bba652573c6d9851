/*
 * Exercises the channels that carry values between threads and coroutines: a latest-value watch, a
 * lossy broadcast, a one-value oneshot and a bounded queue. Coroutines run on a small Runtime
 * through run_task, often against a plain thread or a second coroutine on the other end. The tests
 * pin down what a receiver gets when it is slow, late or cancelled, and how closing ends its loop.
 * Values still held at the close of a broadcast or queue come out before the end is reported.
 */
#include "platform/runtime/channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/watch.h"
#include "run_task.h"
#include "support/wait_for.h"

namespace {

using namespace hostdesk::platform;
using namespace std::chrono_literals;
using namespace hostdesk::platform::awaitable_operators;
using hostdesk::test::run_task;

TEST(Watch, ReceiverSeesOnlyTheLatestValueAndEndsAfterClose) {
  Runtime rt(2, 1);
  Watch<int> watch(0);
  auto rx = watch.subscribe();
  EXPECT_FALSE(rx.has_changed());
  watch.set(1);
  watch.set(2);
  watch.set(3);
  const auto seen = run_task(rt, [&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    // The sets above happened before this wait, so the first changed() has a change to report and
    // get() gives 3. Closing inside the loop makes the next changed() return false, which ends it.
    while (co_await rx.changed()) {
      out.push_back(rx.get());
      if (out.back() == 3) watch.close();
    }
    co_return out;
  }());
  EXPECT_EQ(seen, std::vector<int>{3});  // 1 and 2 were overwritten before anyone looked
}

TEST(Watch, WaitingReceiverWakesOnSetFromAnotherThread) {
  Runtime rt(2, 1);
  Watch<std::string> watch("off");
  auto rx = watch.subscribe();
  // The receiver may consume a change before this thread looks, so the loop writes again until one
  // stays unseen. Once the single changed() below has finished nothing consumes changes any more,
  // so the loop ends.
  std::thread setter([&] {
    while (!rx.has_changed()) watch.modify([](std::string& s) { s = "running"; });
  });
  const bool changed = run_task(rt, rx.changed());
  setter.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(rx.get(), "running");
}

TEST(Broadcast, SlowReceiverIsToldItLaggedAndTheSenderNeverBlocks) {
  constexpr std::size_t kCapacity = 4;
  Broadcast<int> bus(kCapacity);
  auto fast = bus.subscribe();
  auto slow = bus.subscribe();
  EXPECT_EQ(bus.receiver_count(), 2u);
  EXPECT_EQ(bus.send(0), 2u);
  ASSERT_EQ(fast.try_recv().value(), 0);
  // The slow receiver reads nothing while 10 values go out: the sender
  // drops the oldest instead of waiting.
  for (int i = 1; i <= 10; ++i) bus.send(i);
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, BroadcastError::Kind::lagged);
  EXPECT_EQ(lag.error().skipped, 7u);  // 0..6 lost, 7..10 still held
  // Reporting the lag moved the receiver to the oldest value still held, so reading resumes at 7.
  for (int want = 7; want <= 10; ++want) EXPECT_EQ(slow.try_recv().value(), want);
  EXPECT_EQ(slow.try_recv().error().kind, BroadcastError::Kind::empty);
  // The fast one lagged too (it stopped reading after 0).
  EXPECT_EQ(fast.try_recv().error().skipped, 6u);
}

TEST(Broadcast, LateSubscriberGetsOnlyNewValuesAndReceiversDrainBeforeClosed) {
  Runtime rt(2, 1);
  Broadcast<std::string> bus(8);
  // With no receiver the send reports 0 and the value is not kept for the subscriber that follows.
  EXPECT_EQ(bus.send("nobody listens"), 0u);
  auto rx = bus.subscribe();
  const auto got = run_task(rt, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    std::thread sender([&] {
      bus.send("a");
      bus.send("b");
      bus.close();
    });
    while (true) {
      auto r = co_await rx.recv();
      if (!r) {
        EXPECT_EQ(r.error().kind, BroadcastError::Kind::closed);
        break;
      }
      out.push_back(*r);
    }
    // Joining here blocks a pool thread, but briefly: the loop ends after close(), the sender's
    // last call.
    sender.join();
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Oneshot, DeliversTheValueOrTellsThatTheSenderWentAway) {
  Runtime rt(2, 1);
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
    EXPECT_EQ(run_task(rt, rx.wait()), "done");
    t.join();
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(tx); }
    // The sender was destroyed without sending, so the wait ends with no value instead of hanging.
    EXPECT_EQ(run_task(rt, rx.wait()), std::nullopt);
  }
}

TEST(Queue, BoundedWithBackPressureInOrderAndDrainsAfterClose) {
  constexpr std::size_t kCapacity = 2;
  Runtime rt(2, 1);
  Queue<int> q(kCapacity);
  EXPECT_TRUE(q.try_send(1));
  EXPECT_TRUE(q.try_send(2));
  EXPECT_FALSE(q.try_send(99));  // full
  const auto got = run_task(rt, [&]() -> Task<std::vector<int>> {
    // A sender that must wait for room, running beside the receiver.
    // (A named lambda: the coroutine refers to its captures after this line.)
    auto send_rest = [&]() -> Task<void> {
      for (int i = 3; i <= 6; ++i) EXPECT_TRUE(co_await q.send(i));
      q.close();
    };
    // The queue already holds 1 and 2, so sending 3 has to wait until the loop below takes a
    // value.
    auto sender = asio::co_spawn(co_await asio::this_coro::executor, send_rest(), asio::use_future);
    std::vector<int> out;
    while (auto v = co_await q.recv()) out.push_back(*v);
    // Waiting on the future blocks, so it is done off the coroutine's thread. It also keeps
    // send_rest alive until its coroutine has finished.
    co_await spawn_blocking([&] { sender.get(); });
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(q.try_send(7));  // closed
  EXPECT_FALSE(run_task(rt, q.send(7)));
}

TEST(Queue, ManyProducerThreadsAndConsumerTasksLoseNothing) {
  constexpr std::size_t kCapacity = 8;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  constexpr int kConsumers = 3;
  Runtime rt(4, 1);
  Queue<int> q(kCapacity);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  auto consumer = [&]() -> Task<void> {
    while (auto v = co_await q.recv()) {
      sum += *v;
      ++count;
    }
  };
  std::vector<std::future<void>> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.push_back(asio::co_spawn(rt.executor(), consumer(), asio::use_future));
  // Producers on plain threads block-free: try_send, retrying while full.
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i)
        while (!q.try_send(p * kPerProducer + i)) std::this_thread::yield();
    });
  for (auto& t : producers) t.join();
  ASSERT_TRUE(hostdesk::test::wait_for([&] { return q.size() == 0; }));
  q.close();
  // An empty queue does not mean the last values were counted; the totals are final once the
  // consumers have ended.
  for (auto& f : consumers) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // The sum, 2,001,000, also catches a lost value hidden from the count by a duplicate.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(Queue, CancelledReceiveTakesNothing) {
  Runtime rt(2, 1);
  Queue<int> q(1);
  const bool timed_out = run_task(rt, [&]() -> Task<bool> {
    auto r = co_await (q.recv() || sleep_for(10ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  // Had the cancelled receive stayed registered, it could swallow this 5 and leave nothing for
  // try_recv.
  EXPECT_TRUE(q.try_send(5));
  EXPECT_EQ(q.try_recv(), 5);
}

}  // namespace
