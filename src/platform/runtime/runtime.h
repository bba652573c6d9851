#pragma once
// The process's asynchronous runtime: one io_context run by worker threads
// named "corvanith", and a separate blocking pool (threads named
// "corvanith-blk") for calls that would stall a worker (curl, SQLite, disk).
//
// Thread safety: every member may be called from any thread. The destructor
// stops both pools and joins their threads; tasks still suspended are
// destroyed with the io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace hostdesk::platform {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // Blocking pool size: enough for the slow outside calls that may be in
  // flight at once (downloads, API calls, database work).
  static constexpr std::size_t kBlockingThreads = 16;

  // worker_threads 0 means one per hardware thread (at least 2).
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = kBlockingThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Stops both pools (pending work is abandoned) and joins the threads.
  // Idempotent; must not be called from one of this runtime's own threads.
  void shutdown();

  // True on one of this runtime's worker threads.
  bool in_worker_thread() const;

  // The blocking executor of the newest live runtime, or of a small
  // process-wide fallback pool when none is alive (used by spawn_blocking).
  static asio::any_io_executor current_blocking_executor();

 private:
  // The blocking pool outlives io_, whose suspended frames may hold its executor.
  asio::io_context blocking_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> io_work_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
  bool stopped_ = false;
};

// Starts `task` on `ex` without waiting for it. An exception that escapes the
// task is logged at ERROR under `log_target` (never rethrown); cancellation
// at shutdown is not logged.
void spawn_detached(asio::any_io_executor ex, Task<void> task, std::string_view log_target);

// Runs `f` on a blocking pool and resumes the caller on its own executor with
// the result; an exception thrown by `f` is rethrown to the caller there.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto home = co_await asio::this_coro::executor;
  // Resume on a pool thread (the handler is bound to the pool), run f, come back.
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
    co_await asio::post(home, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    try {
      result.emplace(f());
    } catch (...) {
      error = std::current_exception();
    }
    co_await asio::post(home, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
  return spawn_blocking(Runtime::current_blocking_executor(), std::move(f));
}

}  // namespace hostdesk::platform
