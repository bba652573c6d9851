#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_task.h"
#include "support/wait_for.h"

namespace {

using namespace hostdesk::platform;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

using hostdesk::test::run_task;

TEST(Runtime, WorkersAndBlockingPoolAreNamedAndBlockingCallsReturnHome) {
  Runtime rt(2, 2);
  struct Seen {
    std::string before, inside, after;
  };
  const Seen seen = run_task(rt, []() -> Task<Seen> {
    Seen s;
    s.before = thread_name();
    s.inside = co_await spawn_blocking([] { return thread_name(); });
    s.after = thread_name();
    co_return s;
  }());
  EXPECT_EQ(seen.before, "corvanith");
  EXPECT_EQ(seen.inside, "corvanith-blk");
  EXPECT_EQ(seen.after, "corvanith");
}

TEST(Runtime, BlockingExceptionIsRethrownOnTheCallersExecutor) {
  Runtime rt(2, 1);
  const std::string where = run_task(rt, []() -> Task<std::string> {
    try {
      co_await spawn_blocking([] { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return thread_name() + ": " + e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(where, "corvanith: disk on fire");
}

TEST(Runtime, SpawnDetachedSurvivesAThrowingTask) {
  Runtime rt(1, 1);
  std::promise<void> done;
  auto thrower = []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto finisher = [&]() -> Task<void> {
    done.set_value();
    co_return;
  };
  spawn_detached(rt.executor(), thrower(), "platform::runtime");
  // The runtime still serves work after the task died.
  spawn_detached(rt.executor(), finisher(), "platform::runtime");
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, ShutdownJoinsWithTasksStillSuspended) {
  std::atomic<bool> started{false};
  {
    Runtime rt(2, 1);
    auto sleeper = [&]() -> Task<void> {
      started = true;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    };
    spawn_detached(rt.executor(), sleeper(), "test");
    ASSERT_TRUE(hostdesk::test::wait_for([&] { return started.load(); }));
  }  // must not hang
  SUCCEED();
}

TEST(Runtime, ABlockingCallStartedWhileItsRuntimeShutsDownNeverOutlivesIt) {
  // A task asks for the blocking pool just as its runtime stops. Handed the
  // process's fallback pool, the call would run on and then report back to
  // a runtime already destroyed; on the runtime's own pool it is dropped
  // with the runtime.
  auto rt = std::make_unique<Runtime>(1, 1);
  const auto own_pool = rt->blocking_executor();
  std::promise<void> running;
  std::atomic<bool> stopping{false};
  std::atomic<bool> release_call{false};
  auto token = std::make_shared<int>(0);
  // The token is a parameter, so the task's frame holds it (a capture would
  // stay with the lambda).
  auto task = [&](std::shared_ptr<int> held) -> Task<void> {
    running.set_value();
    // Holds the one worker until shutdown has begun.
    while (!stopping) std::this_thread::yield();
    auto call = [&release_call, held] {
      while (!release_call) std::this_thread::yield();
    };
    co_await spawn_blocking(std::move(call));
  };
  spawn_detached(rt->executor(), task(token), "test");
  running.get_future().wait();
  std::thread watcher([&] {
    while (Runtime::current_blocking_executor() == own_pool) std::this_thread::yield();
    stopping = true;
  });
  rt.reset();
  watcher.join();
  // Nothing holds the call any more: it never started and went with the task.
  EXPECT_EQ(token.use_count(), 1);
  release_call = true;
}

// The thread a handler posted to `ex` runs on.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(Runtime, ConnectionContextsAreHandedOutInTurnAndEachIsOneNamedThread) {
  Runtime rt(2, 1, 3);
  ASSERT_EQ(rt.connection_contexts(), 3u);
  std::vector<asio::any_io_executor> handed;
  for (int i = 0; i < 6; ++i) handed.push_back(rt.next_connection_executor());
  std::set<const asio::execution_context*> first_round;
  for (int i = 0; i < 3; ++i) first_round.insert(&handed[i].context());
  EXPECT_EQ(first_round.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(&handed[i + 3].context(), &handed[i].context()) << i;
  for (const auto& ex : handed) EXPECT_NE(&ex.context(), &rt.io());

  // Everything posted to one context runs on one thread, and no two contexts
  // (nor the shared io_context) share a thread.
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    const auto id = thread_of(handed[i]);
    for (int k = 0; k < 20; ++k) ASSERT_EQ(thread_of(handed[i]), id);
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(thread_of(rt.executor())), 0u);
  std::promise<std::pair<std::string, bool>> seen;
  asio::post(handed[0], [&] { seen.set_value({thread_name(), rt.in_worker_thread()}); });
  EXPECT_EQ(seen.get_future().get(), std::make_pair(std::string("corvanith"), true));
}

TEST(Runtime, ConnectionExecutorsAreFoundFromTheSharedContextAndKnownAsSuch) {
  Runtime rt(1, 1, 2);
  asio::io_context foreign;
  const auto pooled = rt.next_connection_executor();
  struct Case {
    const char* name;
    asio::any_io_executor ex;
    bool leads_to_pool;  // connection_executor_for finds a context
    bool is_pool;        // is_connection_executor
  };
  const Case cases[] = {
      {"shared executor", rt.executor(), true, false},
      {"strand of the shared executor", asio::make_strand(rt.executor()), true, false},
      {"a connection context", pooled, false, true},
      {"strand of a connection context", asio::make_strand(pooled), false, true},
      {"blocking pool", rt.blocking_executor(), false, false},
      {"another io_context", foreign.get_executor(), false, false},
      {"no executor", asio::any_io_executor(), false, false},
  };
  for (const auto& c : cases) {
    const auto got = Runtime::connection_executor_for(c.ex);
    EXPECT_EQ(static_cast<bool>(got), c.leads_to_pool) << c.name;
    if (got) EXPECT_TRUE(Runtime::is_connection_executor(got)) << c.name;
    EXPECT_EQ(Runtime::is_connection_executor(c.ex), c.is_pool) << c.name;
  }
  rt.shutdown();
  EXPECT_FALSE(Runtime::connection_executor_for(rt.executor())) << "after shutdown";
  EXPECT_FALSE(Runtime::is_connection_executor(pooled)) << "after shutdown";
}

// Tasks on one context that own sockets and timers of another, all still
// suspended when the runtime goes: destroying them must not touch a context
// that is already gone (ASan shows it when it does).
TEST(Runtime, ShutdownWithTasksHoldingEachOthersSocketsAndTimers) {
  std::atomic<int> waiting{0};
  // The client end outlives the runtime, so the read stays pending.
  asio::io_context client_io;
  asio::ip::tcp::socket client(client_io);
  {
    Runtime rt(2, 1, 2);
    asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    auto pool = rt.next_connection_executor();
    // On io_: reads a socket that lives on a connection context.
    auto reader = [&](asio::ip::tcp::socket s) -> Task<void> {
      char b = 0;
      ++waiting;
      co_await s.async_read_some(asio::buffer(&b, 1), asio::use_awaitable);
    };
    spawn_detached(rt.executor(), reader(acceptor.accept(pool)), "test");
    // On a connection context: waits on a timer of io_, and the other way round.
    auto sleeper = [&](asio::any_io_executor timer_home) -> Task<void> {
      asio::steady_timer t(timer_home, std::chrono::hours(1));
      ++waiting;
      co_await t.async_wait(asio::use_awaitable);
    };
    spawn_detached(pool, sleeper(rt.executor()), "test");
    spawn_detached(rt.executor(), sleeper(pool), "test");
    ASSERT_TRUE(hostdesk::test::wait_for([&] { return waiting.load() == 3; }));
  }  // must neither hang nor touch freed memory
  SUCCEED();
}

}  // namespace
