#pragma once
// The connection contexts of a runtime, each once, with the CPU clock of the
// thread that runs it: for a server that places its own connections.

#include <time.h>

#include <boost/asio/any_io_executor.hpp>
#include <vector>

namespace hostdesk::platform {

struct ConnectionThread {
  boost::asio::any_io_executor executor;
  clockid_t cpu_clock{};  // the CPU time of the one thread that runs it
};

// Every connection context of the live runtime whose shared io_context
// `home` belongs to (a strand of it counts), in the runtime's own fixed
// order; empty when `home` is not such an executor.
std::vector<ConnectionThread> connection_threads_for(const boost::asio::any_io_executor& home);

}  // namespace hostdesk::platform
