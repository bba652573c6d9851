#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/headless.h"
#include "support/wait_for.h"
#include "tray/actions.h"

namespace tray = hostdesk::tray;
using hostdesk::test::wait_for;

namespace {

// A blocking runner that keeps what it is given until the test runs it.
struct HeldRunner {
  std::vector<std::function<void()>> held;
  void run_all() {
    for (auto& fn : held) fn();
    held.clear();
  }
};

}  // namespace

// The start-up sync of the check mark can still be queued when the shell stops;
// once finished, it must not reach for a tray that is gone.
TEST(TrayBlockingWork, QueuedWorkDoesNothingAfterFinish) {
  HeldRunner runner;
  tray::Actions actions;
  actions.run_blocking = [&runner](std::function<void()> fn) { runner.held.push_back(std::move(fn)); };

  auto ran = std::make_shared<std::atomic<int>>(0);
  std::function<void()> queued;
  {
    auto shell = std::make_unique<hostdesk::platform::shell::HeadlessShell>();
    tray::spawn_autostart_sync(*shell, actions);
    ASSERT_EQ(runner.held.size(), 1U);
    // The runner outlives the shell and the actions; the work keeps its guard.
    queued = actions.blocking_work->guard([ran] { ++*ran; });
    actions.blocking_work->finish();
    actions.blocking_work->finish();  // a second call returns at once
  }
  runner.run_all();
  queued();
  EXPECT_EQ(*ran, 0);
  EXPECT_TRUE(actions.blocking_work->finished());
}

// finish() returns only after the piece that is running has ended.
TEST(TrayBlockingWork, FinishWaitsForRunningWork) {
  auto work = tray::BlockingWork::create();
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard lock(m);
    order.emplace_back(what);
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};

  std::thread piece(work->guard([&, released] {
    started = true;
    released.wait();
    note("piece ended");
  }));
  ASSERT_TRUE(wait_for([&] { return started.load(); }));

  std::thread finisher([&] {
    work->finish();
    note("finish returned");
  });
  ASSERT_TRUE(wait_for([&] { return work->finished(); }));
  release.set_value();
  finisher.join();
  piece.join();

  EXPECT_EQ(order, (std::vector<std::string>{"piece ended", "finish returned"}));
}
