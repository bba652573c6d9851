#include "platform/runtime/awaitable_operators.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include "platform/runtime/sync.h"
#include "platform/runtime/timer.h"
#include "run_task.h"

namespace {

using namespace hostdesk::platform;
using namespace hostdesk::platform::awaitable_operators;
using namespace std::chrono_literals;
using hostdesk::test::run_task;
namespace asio = boost::asio;

TEST(AwaitableOperators, TwoWaitsWokenAtOnceOnThePoolNeverCrossTheirCancellation) {
  // Both waits are woken by handlers posted to two pool threads at the same
  // moment, so the loser is often finishing while the winner cancels it.
  // Asio's own operators crash here within a few hundred rounds.
  constexpr int kRounds = 3000;
  Runtime rt(4, 1);
  run_task(rt, [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRounds; ++i) {
      auto a = std::make_shared<Notify>();
      auto b = std::make_shared<Notify>();
      asio::post(ex, [a] { a->notify(); });
      asio::post(ex, [b] { b->notify(); });
      auto woke = co_await (a->wait() || b->wait());
      EXPECT_LE(woke.index(), 1u);
    }
  }());
}

TEST(AwaitableOperators, ResultsAndErrorsAreAsiosOnEveryKindOfExecutor) {
  Runtime rt(2, 1, 1);
  struct Case {
    std::string name;
    asio::any_io_executor ex;
    bool operands_share_the_executor;
  };
  const Case cases[] = {
      {"shared pool", rt.executor(), false},
      {"strand of the pool", asio::make_strand(rt.executor()), true},
      {"connection context", rt.next_connection_executor(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto where = []() -> Task<asio::any_io_executor> { co_return co_await asio::this_coro::executor; };
    auto value = [](int v, std::chrono::milliseconds after) -> Task<int> {
      co_await sleep_for(after);
      co_return v;
    };
    auto fails = []() -> Task<int> {
      throw std::runtime_error("operand failed");
      co_return 0;
    };
    auto checks = [&]() -> Task<void> {
      const auto home = co_await asio::this_coro::executor;
      // The operands run serially: on the caller's executor when that is
      // already serial, else on a strand.
      auto [seen, other] = co_await (where() && where());
      EXPECT_EQ(seen == home, c.operands_share_the_executor);
      EXPECT_TRUE(runs_serially(seen));
      EXPECT_TRUE(seen == other);

      auto first = co_await (value(1, 200ms) || value(2, 0ms));
      EXPECT_EQ(first.index(), 1u);
      EXPECT_EQ(std::get<1>(first), 2);
      auto three = co_await (value(1, 200ms) || value(2, 200ms) || value(3, 0ms));
      EXPECT_EQ(three.index(), 2u);
      EXPECT_EQ(std::get<2>(three), 3);
      auto both = co_await (value(4, 10ms) && value(5, 0ms));
      EXPECT_EQ(both, std::make_tuple(4, 5));
      // A failed operand fails the && and cancels the other (whose wait
      // then fails too, so Asio reports both, the first one first); the ||
      // waits for one that succeeds.
      std::string first_error;
      try {
        co_await (fails() && value(6, 10s));
      } catch (const asio::multiple_exceptions& e) {
        try {
          std::rethrow_exception(e.first_exception());
        } catch (const std::runtime_error& inner) {
          first_error = inner.what();
        }
      }
      EXPECT_EQ(first_error, "operand failed");
      auto rescued = co_await (fails() || value(7, 10ms));
      EXPECT_EQ(std::get<1>(rescued), 7);

      // A race cancelled from outside cancels its own operands, which
      // consume nothing.
      Notify n;
      auto outer = co_await (sleep_for(10ms) || (n.wait() || n.wait()));
      EXPECT_EQ(outer.index(), 0u);
      n.notify();
      EXPECT_TRUE(n.try_consume());
    };
    run_task(rt, asio::co_spawn(c.ex, checks(), asio::use_awaitable));
  }
}

}  // namespace
