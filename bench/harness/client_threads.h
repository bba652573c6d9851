#pragma once
// How a load tool's client threads drive the io_context their clients run on.

#include <boost/asio/io_context.hpp>

namespace hostdesk::bench {

// Runs `io` on the calling thread until it is stopped (or runs out of work:
// the caller keeps it alive with a work guard, as the tools do).
//
// Blocking (spin == false) is io.run(): an idle client thread sleeps in the
// kernel. Spinning (spin == true) calls io.poll() in a loop until
// io.stopped(), so the thread never sleeps. Spinning exists for the figures
// of the server: on a VM, waking an idle vCPU is paid partly by whoever sends
// to it, and a loopback send from the server to a sleeping client thread
// bills that wake-up to the server's CPU. With spinning clients nothing
// sleeps on the client side, and the server's figure comes closer to its own
// cost. Each spinning thread burns a whole core, so use fewer than the
// machine has.
void run_client_thread(boost::asio::io_context& io, bool spin);

}  // namespace hostdesk::bench
