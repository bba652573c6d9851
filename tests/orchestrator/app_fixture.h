#pragma once
// An App in a scratch home with a runtime of its own, the LAN address and
// the free disk space fixed, and helpers to run its tasks to the end.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/app.h"
#include "orchestrator/off_services.h"
#include "paths/app_dirs.h"
#include "platform/clock.h"
#include "platform/runtime/runtime.h"
#include "support/offline_app_options.h"
#include "support/sandbox.h"

namespace hostdesk::test {

template <class T>
T run_on(platform::Runtime& rt, platform::Task<T> task,
         std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("task did not finish in time");
  return future.get();
}

// A free TCP port on this machine (bound once, then released).
std::uint16_t free_tcp_port();

class AppFixture : public ::testing::Test {
 protected:
  // The folders CORVANITHHOSTDESK_HOME (the sandbox) chooses.
  paths::AppDirs dirs() const { return paths::app_dirs().value(); }

  // Default options for a test App.
  orchestrator::AppOptions options() {
    auto o = test::offline_app_options(runtime_.executor());
    o.managed_by = std::optional<std::string>();
    return o;
  }

  std::shared_ptr<orchestrator::App> make_app() { return make_app(options()); }
  std::shared_ptr<orchestrator::App> make_app(orchestrator::AppOptions o) {
    return orchestrator::App::create(
        dirs(), [this] { ++changes_; }, std::move(o));
  }

  template <class T>
  T run(platform::Task<T> task) {
    return run_on(runtime_, std::move(task));
  }

  // Spawns a task that runs until the test ends; TearDown cancels it and
  // waits for its frame to go, so nothing it holds outlives the test.
  // The task runs on a strand of its own, and the cancellation is emitted
  // there: a signal must never fire while its task runs on another thread
  // and is swapping the handler the signal calls.
  void spawn(platform::Task<void> task) {
    auto s = std::make_unique<Spawned>();
    s->strand = boost::asio::make_strand(runtime_.executor());
    auto* raw = s.get();
    boost::asio::co_spawn(raw->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              raw->signal.slot(), [raw](std::exception_ptr) { raw->done = true; }));
    spawned_.push_back(std::move(s));
  }
  void TearDown() override {
    for (auto& s : spawned_) {
      auto* raw = s.get();
      boost::asio::post(raw->strand, [raw] { raw->signal.emit(boost::asio::cancellation_type::terminal); });
    }
    for (auto& s : spawned_) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!s->done && std::chrono::steady_clock::now() < deadline) {
        clock_.advance(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    runtime_.shutdown();
    // Strand handles (ours and the copy in the signal's handler) must go
    // before their io_context, which the runtime owns; its threads are
    // stopped now, so nothing else touches the signals.
    for (auto& s : spawned_) {
      s->signal.slot().clear();
      s->strand = {};
    }
  }

  struct Spawned {
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Spawned>> spawned_;

  Sandbox sandbox_;
  // Declared before the runtime: coroutine frames the runtime still holds
  // when it is destroyed may wait on this clock.
  platform::ManualClock clock_;
  platform::Runtime runtime_{2};
  std::atomic<int> changes_{0};
};

}  // namespace hostdesk::test
