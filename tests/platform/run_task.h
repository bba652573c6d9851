#pragma once
// Runs a coroutine on a runtime and blocks the test thread for its result.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "platform/runtime/runtime.h"

namespace hostdesk::test {

template <class T>
T run_task(platform::Runtime& rt, platform::Task<T> task,
           std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("task did not finish in time");
  return future.get();
}

}  // namespace hostdesk::test
