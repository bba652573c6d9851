#pragma once
// The connection contexts of a runtime, each once, with the CPU clock of the
// thread that runs it: for a server that places its own connections.

#include <time.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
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

// `socket` on the io_context of `target`: the same descriptor, never closed
// on the way, so what it holds and sends made through it from other threads
// meanwhile are kept. Nothing may be in progress on it. When the move fails
// the descriptor is closed, after `before_close` has run, and the socket
// returned is closed.
boost::asio::ip::tcp::socket move_socket(boost::asio::ip::tcp::socket socket,
                                         const boost::asio::any_io_executor& target,
                                         const std::function<void()>& before_close = {});

}  // namespace hostdesk::platform
