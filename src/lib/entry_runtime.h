#pragma once
// The asynchronous runtime the entry starts: one io_context run by worker
// threads named "corvanith". Kept behind a plain interface so that Asio
// stays out of this header.

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace boost::asio {
class io_context;
}

namespace hostdesk::lib {

// The name every worker thread carries (visible in ps, top and debuggers).
inline constexpr std::string_view kWorkerThreadName = "corvanith";

class EntryRuntime {
 public:
  // Starts `workers` threads (0: one per processor). Fails with the cause
  // when a thread cannot be started.
  static Result<std::unique_ptr<EntryRuntime>> start(std::size_t workers = 0);
  ~EntryRuntime();
  EntryRuntime(const EntryRuntime&) = delete;
  EntryRuntime& operator=(const EntryRuntime&) = delete;

  boost::asio::io_context& io();
  std::size_t worker_count() const;
  // Lets the workers finish and joins them.
  void stop();

 private:
  EntryRuntime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostdesk::lib
