#include "platform/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

#include "logging/log.h"

namespace hostdesk::platform {

namespace {

// The live runtimes, newest last; spawn_blocking uses the newest.
std::mutex g_runtimes_mutex;
std::vector<Runtime*> g_runtimes;

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void run_pool(asio::io_context& io, const char* name) {
  name_this_thread(name);
  // Handlers never throw by contract; a stray exception must not end the
  // thread, so the loop resumes after logging it.
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error("platform::runtime", "handler threw", {{"error", e.what()}});
    }
  }
}

class FallbackPool {
 public:
  static constexpr std::size_t kThreads = 4;
  FallbackPool() : work_(io_.get_executor()) {
    for (std::size_t i = 0; i < kThreads; ++i)
      threads_.emplace_back([this] { run_pool(io_, "corvanith-blk"); });
  }
  ~FallbackPool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_work_(io_.get_executor()), blocking_work_(blocking_.get_executor()) {
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = 1;
  for (std::size_t i = 0; i < worker_threads; ++i)
    workers_.emplace_back([this] { run_pool(io_, "corvanith"); });
  for (std::size_t i = 0; i < blocking_threads; ++i)
    blocking_threads_.emplace_back([this] { run_pool(blocking_, "corvanith-blk"); });
  std::lock_guard lock(g_runtimes_mutex);
  g_runtimes.push_back(this);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(g_runtimes_mutex);
    std::erase(g_runtimes, this);
  }
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& t : workers_) t.join();
  for (auto& t : blocking_threads_) t.join();
}

bool Runtime::in_worker_thread() const {
  const auto id = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(),
                     [&](const std::thread& t) { return t.get_id() == id; });
}

asio::any_io_executor Runtime::current_blocking_executor() {
  {
    std::lock_guard lock(g_runtimes_mutex);
    if (!g_runtimes.empty()) return g_runtimes.back()->blocking_executor();
  }
  static FallbackPool fallback;
  return fallback.executor();
}

void spawn_detached(asio::any_io_executor ex, Task<void> task, std::string_view log_target) {
  asio::co_spawn(ex, std::move(task), [target = std::string(log_target)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return;
      log::error(target, "task failed", {{"error", e.what()}});
    } catch (const std::exception& e) {
      log::error(target, "task failed", {{"error", e.what()}});
    } catch (...) {
      log::error(target, "task failed", {{"error", "unknown exception"}});
    }
  });
}

}  // namespace hostdesk::platform
