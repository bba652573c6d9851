#pragma once
// The connection contexts of a runtime, each once: for a listener that
// accepts on every connection thread.

#include <boost/asio/any_io_executor.hpp>
#include <vector>

namespace hostdesk::platform {

// Every connection executor of the live runtime whose shared io_context
// `home` belongs to (a strand of it counts), each once; empty when `home` is
// not such an executor.
std::vector<boost::asio::any_io_executor> connection_executors_for(const boost::asio::any_io_executor& home);

}  // namespace hostdesk::platform
