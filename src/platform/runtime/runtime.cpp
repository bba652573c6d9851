#include "platform/runtime/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

#include "logging/log.h"
#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/connection_executors.h"
#include "platform/runtime/connection_turn.h"

namespace hostdesk::platform {

namespace {

// The runtimes not yet destroyed, newest last; those shut down are marked
// stopping_ and only blocking_executor_for still finds them.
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

// Handlers this thread has run on a connection context (see connection_turn).
thread_local std::uint64_t t_connection_turn = 0;
// The connection context this thread runs alone, if any.
thread_local const asio::execution_context* t_connection_context = nullptr;

// A connection context's loop: one handler at a time, counting them.
void run_connection_pool(asio::io_context& io, const char* name) {
  name_this_thread(name);
  t_connection_context = &io;
  while (true) {
    try {
      while (io.run_one() != 0) ++t_connection_turn;
      return;
    } catch (const std::exception& e) {
      ++t_connection_turn;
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

std::uint64_t connection_turn() { return t_connection_turn; }

bool runs_serially(const asio::any_io_executor& ex) {
  if (!ex) return false;
  if (ex.target<asio::strand<asio::io_context::executor_type>>() ||
      ex.target<asio::strand<asio::any_io_executor>>())
    return true;
  return t_connection_context != nullptr && &ex.context() == t_connection_context;
}

// Tasks that own objects of another context post across contexts as they are
// destroyed; three rounds cover a task, the frame it owns and that frame's own.
constexpr int kShutdownRounds = 3;

class Runtime::Context : public asio::io_context {
 public:
  explicit Context(int concurrency_hint) : asio::io_context(concurrency_hint), work_(get_executor()) {}

  void stop_running() {
    work_.reset();
    stop();
  }
  // Destroys every pending handler and suspended task of this context while
  // its services (reactor, timers) still exist. Calling it again, as the
  // destructor does, finds nothing left.
  void shut_down() { shutdown(); }

  // Of a connection context: the CPU clock of its one thread, set before the
  // runtime is registered and never changed.
  clockid_t thread_clock{};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads, std::size_t connection_contexts)
    : blocking_(std::make_unique<Context>(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)),
      io_(std::make_unique<Context>(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)) {
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = 1;
  if (connection_contexts == 0) connection_contexts = worker_threads;
  // A hint of 1 tells Asio that one thread runs the context, which lets it
  // queue a handler's follow-up work without taking the scheduler's lock.
  for (std::size_t i = 0; i < connection_contexts; ++i) pool_.push_back(std::make_unique<Context>(1));
  for (std::size_t i = 0; i < worker_threads; ++i)
    workers_.emplace_back([this] { run_pool(*io_, "corvanith"); });
  for (auto& c : pool_) {
    workers_.emplace_back([ctx = c.get()] { run_connection_pool(*ctx, "corvanith"); });
    if (::pthread_getcpuclockid(workers_.back().native_handle(), &c->thread_clock) != 0)
      c->thread_clock = CLOCK_THREAD_CPUTIME_ID;  // never the case for a thread just started
  }
  for (std::size_t i = 0; i < blocking_threads; ++i)
    blocking_threads_.emplace_back([this] { run_pool(*blocking_, "corvanith-blk"); });
  std::lock_guard lock(g_runtimes_mutex);
  g_runtimes.push_back(this);
}

Runtime::~Runtime() {
  shutdown();
  {
    // Every blocking call of this runtime's tasks has either run on its own
    // blocking pool, joined above, or sits unrun on a stopped context, to be
    // destroyed below: none can report back any more.
    std::lock_guard lock(g_runtimes_mutex);
    std::erase(g_runtimes, this);
  }
  // A task on one context may own sockets and timers of another (a server on
  // io_ holds connections of the pool, a connection holds timers of io_):
  // every context's tasks are destroyed first, while all services still
  // exist, and only then are the contexts themselves destroyed. Destroying a
  // task can post the last of its frames to its own context (Asio does that
  // for coroutines), possibly one already shut down: later rounds destroy
  // what earlier rounds posted.
  for (int round = 0; round < kShutdownRounds; ++round)
    for (Context* c : contexts()) c->shut_down();
}

std::vector<Runtime::Context*> Runtime::contexts() const {
  std::vector<Context*> all{io_.get()};
  for (const auto& c : pool_) all.push_back(c.get());
  all.push_back(blocking_.get());
  return all;
}

asio::io_context& Runtime::io() { return *io_; }
asio::any_io_executor Runtime::executor() { return io_->get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return blocking_->get_executor(); }

asio::any_io_executor Runtime::next_connection_executor() {
  const std::size_t i = next_pool_.fetch_add(1, std::memory_order_relaxed) % pool_.size();
  return pool_[i]->get_executor();
}

asio::any_io_executor Runtime::connection_executor_for(const asio::any_io_executor& home) {
  if (!home) return {};
  const auto* home_context = &home.context();
  std::lock_guard lock(g_runtimes_mutex);
  for (Runtime* rt : g_runtimes) {
    if (!rt->stopping_ && static_cast<const asio::execution_context*>(rt->io_.get()) == home_context)
      return rt->next_connection_executor();
  }
  return {};
}

bool Runtime::is_connection_executor(const asio::any_io_executor& ex) {
  if (!ex) return false;
  const auto* context = &ex.context();
  std::lock_guard lock(g_runtimes_mutex);
  for (const Runtime* rt : g_runtimes) {
    if (rt->stopping_) continue;
    for (const auto& c : rt->pool_)
      if (static_cast<const asio::execution_context*>(c.get()) == context) return true;
  }
  return false;
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  for (Context* c : contexts()) c->stop_running();
  {
    // After the stop: a call that finds the blocking pool of this runtime
    // from now on is dropped with it, never run.
    std::lock_guard lock(g_runtimes_mutex);
    stopping_ = true;
  }
  for (auto& t : workers_) t.join();
  for (auto& t : blocking_threads_) t.join();
}

bool Runtime::in_worker_thread() const {
  // workers_ holds the pool's threads as well.
  const auto id = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(),
                     [&](const std::thread& t) { return t.get_id() == id; });
}

asio::any_io_executor Runtime::current_blocking_executor() {
  {
    std::lock_guard lock(g_runtimes_mutex);
    for (auto it = g_runtimes.rbegin(); it != g_runtimes.rend(); ++it)
      if (!(*it)->stopping_) return (*it)->blocking_executor();
  }
  static FallbackPool fallback;
  return fallback.executor();
}

asio::any_io_executor Runtime::blocking_executor_for(const asio::any_io_executor& home) {
  if (home) {
    const auto* context = &home.context();
    std::lock_guard lock(g_runtimes_mutex);
    for (Runtime* rt : g_runtimes) {
      for (const Context* c : rt->contexts())
        if (static_cast<const asio::execution_context*>(c) == context) return rt->blocking_executor();
    }
  }
  return current_blocking_executor();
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

std::vector<ConnectionThread> connection_threads_for(const asio::any_io_executor& home) {
  std::vector<ConnectionThread> out;
  if (!home) return out;
  const auto* home_context = &home.context();
  std::lock_guard lock(g_runtimes_mutex);
  for (Runtime* rt : g_runtimes) {
    if (rt->stopping_ || static_cast<const asio::execution_context*>(rt->io_.get()) != home_context) continue;
    for (const auto& c : rt->pool_) out.push_back({c->get_executor(), c->thread_clock});
    break;
  }
  return out;
}

asio::ip::tcp::socket move_socket(asio::ip::tcp::socket socket, const asio::any_io_executor& target,
                                  const std::function<void()>& before_close) {
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  asio::ip::tcp::socket out(target);
  if (ec) {
    if (before_close) before_close();
    return out;  // `socket` closes as it goes
  }
  const int fd = socket.release(ec);
  if (ec || fd < 0) {
    if (before_close) before_close();
    return out;
  }
  out.assign(protocol, fd, ec);
  if (ec) {
    if (before_close) before_close();
    ::close(fd);
  }
  return out;
}

}  // namespace hostdesk::platform
