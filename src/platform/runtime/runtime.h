#pragma once
// The process's asynchronous runtime: one io_context run by worker threads
// named "corvanith"; a pool of single-threaded io_contexts (threads named
// "corvanith" too) where servers put their connections; and a separate
// blocking pool (threads named "corvanith-blk") for calls that would stall a
// worker (curl, SQLite, disk).
//
// Why the connection pool: an io_context run by several threads shares one
// reactor and one handler queue, so nearly every socket event wakes another
// thread through a lock and a condition variable. A connection that lives on
// an io_context of its own thread handles its reads and writes where the
// reactor saw them. Such an executor is a strand by construction; what a
// connection shares with code on other executors it still reaches through
// that code's strand or lock, as before.
//
// Thread safety: every member may be called from any thread. The destructor
// stops all pools and joins their threads; tasks still suspended are
// destroyed with the io_contexts (all of them are shut down before any is
// destroyed, as tasks on one may hold sockets and timers of another).

#include <atomic>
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

struct ConnectionThread;  // connection_executors.h

class Runtime {
 public:
  // Blocking pool size: enough for the slow outside calls that may be in
  // flight at once (downloads, API calls, database work).
  static constexpr std::size_t kBlockingThreads = 16;

  // worker_threads 0 means one per hardware thread (at least 2);
  // connection_contexts 0 means as many as worker threads.
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = kBlockingThreads,
                   std::size_t connection_contexts = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  asio::any_io_executor executor();
  asio::any_io_executor blocking_executor();

  // The executor of the next connection io_context, round-robin.
  asio::any_io_executor next_connection_executor();
  std::size_t connection_contexts() const { return pool_.size(); }

  // For a server whose acceptor runs on `home`: the next connection executor
  // of the live runtime whose shared io_context `home` belongs to (a strand
  // of it counts); empty when `home` is not such an executor (a test's own
  // io_context, say), and the caller keeps its connections where they are.
  static asio::any_io_executor connection_executor_for(const asio::any_io_executor& home);
  // True when `ex` runs on a live runtime's connection context: one thread,
  // so its handlers never run concurrently, as on a strand.
  static bool is_connection_executor(const asio::any_io_executor& ex);

  // Stops both pools (pending work is abandoned) and joins the threads.
  // Idempotent; must not be called from one of this runtime's own threads.
  void shutdown();

  // True on one of this runtime's worker or connection threads.
  bool in_worker_thread() const;

  // The blocking executor of the newest live runtime, or of a small
  // process-wide fallback pool when none is alive.
  static asio::any_io_executor current_blocking_executor();
  // The blocking executor of the runtime that `home` runs on (a strand of it
  // counts), even while that runtime shuts down, so a blocking call never
  // outlives the runtime it reports back to; current_blocking_executor() when
  // `home` belongs to no runtime (a test's own io_context, say).
  static asio::any_io_executor blocking_executor_for(const asio::any_io_executor& home);

 private:
  // An io_context with its work guard, whose services can be shut down
  // ahead of its destruction.
  class Context;
  std::vector<Context*> contexts() const;

  // Declared before io_ and the pool so it is destroyed after them, though
  // the destructor shuts every context down before destroying any.
  std::unique_ptr<Context> blocking_;
  std::unique_ptr<Context> io_;
  std::vector<std::unique_ptr<Context>> pool_;  // the connection io_contexts
  std::atomic<std::size_t> next_pool_{0};
  std::vector<std::thread> workers_;  // io_'s threads, then one per pool context
  std::vector<std::thread> blocking_threads_;
  friend std::vector<ConnectionThread> connection_threads_for(const asio::any_io_executor& home);

  bool stopped_ = false;
  bool stopping_ = false;  // under the registry's lock: shut down, not yet destroyed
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

// On the blocking pool of the caller's own runtime.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
  auto pool = Runtime::blocking_executor_for(co_await asio::this_coro::executor);
  co_return co_await spawn_blocking(std::move(pool), std::move(f));
}

}  // namespace hostdesk::platform
