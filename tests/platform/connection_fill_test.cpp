// Placing connections on as few connection threads as their load needs.
#include "platform/runtime/connection_fill.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/runtime.h"
#include "support/wait_for.h"

namespace hostdesk::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionFill, TheFirstThreadThatIsNotBusyTakesTheNextConnection) {
  struct Case {
    const char* name;
    std::vector<double> loads;
    std::size_t current;
    std::size_t expected;
  };
  const Case cases[] = {
      {"all idle: the first", {0.0, 0.0, 0.0}, 0, 0},
      {"one thread only, however busy", {0.99}, 0, 0},
      {"the first busy: the next", {0.8, 0.1, 0.0}, 0, 1},
      {"the first two busy: the third", {0.8, 0.9, 0.2}, 0, 2},
      {"the current one below busy stays", {0.9, 0.74}, 1, 1},
      {"an earlier one calmed but not idle: stay", {0.6, 0.1}, 1, 1},
      {"an earlier one idle again: back to it", {0.4, 0.1}, 1, 0},
      {"the current one busy, a later one free", {0.6, 0.8, 0.3}, 1, 2},
      {"the current one busy, an earlier one not idle: the less busy", {0.7, 0.8}, 1, 0},
      {"every thread busy: the least busy", {0.9, 0.8, 0.95}, 2, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionFill::choose(c.loads, c.current), c.expected) << c.name;
}

// A thread busy over the last sample hands on, to the first idle thread, as
// many events a second as bring both halfway to the middle of the lines
// (0.625 here), each event costing what it costs on the busy one.
TEST(ConnectionFill, ABusyThreadHandsOnWhatBringsItAndAnIdleOneToTheMiddle) {
  using H = ConnectionFill::Handover;
  struct Case {
    const char* name;
    std::vector<double> shares;
    std::vector<double> rates;
    std::vector<bool> settling;
    std::vector<std::optional<H>> expected;
  };
  const Case cases[] = {
      {"busy and idle: the busy one's excess",
       {0.9, 0.1},
       {1000, 0},
       {false, false},
       {H{1, 305.6}, std::nullopt}},
      {"the other not idle: nothing", {0.9, 0.6}, {1000, 500}, {false, false}, {std::nullopt, std::nullopt}},
      {"not busy: nothing", {0.7, 0.0}, {1000, 0}, {false, false}, {std::nullopt, std::nullopt}},
      {"the idle one near the line takes less",
       {0.9, 0.4},
       {1000, 0},
       {false, false},
       {H{1, 250}, std::nullopt}},
      {"the first idle one, not the idlest",
       {0.9, 0.3, 0.0},
       {900, 0, 0},
       {false, false, false},
       {H{1, 275}, std::nullopt, std::nullopt}},
      {"two busy ones share one idle one",
       {0.9, 0.9, 0.1},
       {1000, 1000, 0},
       {false, false, false},
       {H{2, 305.6}, H{2, 277.8}, std::nullopt}},
      {"load without events: nothing to hand on",
       {0.9, 0.1},
       {0, 0},
       {false, false},
       {std::nullopt, std::nullopt}},
      {"a settling source waits", {0.9, 0.1}, {1000, 0}, {true, false}, {std::nullopt, std::nullopt}},
      {"a settling target is passed over",
       {0.9, 0.1, 0.2},
       {1000, 0, 0},
       {false, true, false},
       {H{2, 305.6}, std::nullopt, std::nullopt}},
      {"one thread only", {0.99}, {1000}, {false}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<bool[]> settling(new bool[c.settling.size()]);
    for (std::size_t i = 0; i < c.settling.size(); ++i) settling[i] = c.settling[i];
    const auto got =
        ConnectionFill::plan(c.shares, c.rates, std::span<const bool>(settling.get(), c.settling.size()),
                             ConnectionFill::Shares{});
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].has_value(), c.expected[i].has_value()) << "thread " << i;
      if (!got[i]) continue;
      EXPECT_EQ(got[i]->to, c.expected[i]->to) << "thread " << i;
      EXPECT_NEAR(got[i]->events_per_sec, c.expected[i]->events_per_sec, 0.1) << "thread " << i;
    }
  }
}

// The real threads of a runtime: a connection thread kept busy hands new
// connections on to the next one, and takes them back once idle again.
TEST(ConnectionFill, ABusyThreadPassesConnectionsOnUntilItIsIdleAgain) {
  Runtime rt(1, 1, 2);
  const auto threads = connection_threads_for(rt.executor());
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(connection_threads_for(asio::make_strand(rt.executor())).size(), 2u) << "from a strand";
  // Low lines, so that a thread spinning on a machine busy with other tests
  // still counts as busy, and one doing nothing as idle.
  const ConnectionFill::Shares shares{.busy = 0.25, .idle = 0.1};
  ConnectionFill fill(threads, shares);
  EXPECT_EQ(fill.next(MonoClock::now()), threads[0].executor);

  std::atomic<bool> spin{true};
  std::atomic<bool> spinning{false};
  asio::post(threads[0].executor, [&] {
    spinning = true;
    while (spin.load()) {
    }
  });
  ASSERT_TRUE(test::wait_for([&] { return spinning.load(); }));
  const auto moves_to = [&](std::size_t i) {
    // Polled every 20 ms; the fill samples at most every 100 ms.
    return test::wait_for([&] { return fill.next(MonoClock::now()) == threads[i].executor; }, 30s, 20ms);
  };
  EXPECT_TRUE(moves_to(1)) << "busy thread's load " << fill.loads()[0];
  EXPECT_GT(fill.loads()[0], shares.busy);
  spin = false;
  EXPECT_TRUE(moves_to(0)) << "idle thread's load " << fill.loads()[0];
  EXPECT_LT(fill.loads()[0], shares.idle);
}

TEST(ConnectionFill, NoRuntimeNoThreads) {
  asio::io_context foreign;
  EXPECT_TRUE(connection_threads_for(foreign.get_executor()).empty());
  EXPECT_TRUE(connection_threads_for(asio::any_io_executor()).empty());
  Runtime rt(1, 1, 2);
  const auto ex = rt.executor();
  rt.shutdown();
  EXPECT_TRUE(connection_threads_for(ex).empty()) << "after shutdown";
}

}  // namespace
}  // namespace hostdesk::platform
