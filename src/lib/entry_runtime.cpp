/*
 * Runs one io_context on a set of named threads. A work guard keeps the threads inside run() while
 * nothing is queued; stopping, which the destructor also does, ends run() and joins them.
 */
#include "lib/entry_runtime.h"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace hostdesk::lib {

namespace asio = boost::asio;

struct EntryRuntime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> workers;
};

EntryRuntime::EntryRuntime() : impl_(std::make_unique<Impl>()) {}

EntryRuntime::~EntryRuntime() { stop(); }

Result<std::unique_ptr<EntryRuntime>> EntryRuntime::start(std::size_t workers) {
  // hardware_concurrency() may return 0 when the count is unknown, so at least one worker starts.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<EntryRuntime> rt(new EntryRuntime());
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      rt->impl_->workers.emplace_back([io = &rt->impl_->io] {
        pthread_setname_np(pthread_self(), std::string(kWorkerThreadName).c_str());
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    // Returning destroys rt, whose destructor stops and joins the workers already started.
    return fail(fmt::format("failed to start the runtime's worker threads: {}", e.what()));
  }
  return rt;
}

asio::io_context& EntryRuntime::io() { return impl_->io; }

std::size_t EntryRuntime::worker_count() const { return impl_->workers.size(); }

void EntryRuntime::stop() {
  if (!impl_) return;
  impl_->guard.reset();
  // Handlers still queued are not run. stop() must not be called from a worker, which would then
  // try to join itself.
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->workers.clear();
}

}  // namespace hostdesk::lib
