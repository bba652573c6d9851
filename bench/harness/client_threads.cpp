#include "harness/client_threads.h"

namespace hostdesk::bench {

void run_client_thread(boost::asio::io_context& io, bool spin) {
  if (!spin) {
    io.run();
    return;
  }
  // poll() returns at once when nothing is ready; stopped() turns true on
  // io.stop() or once the work runs out, as run() would return then.
  while (!io.stopped()) io.poll();
}

}  // namespace hostdesk::bench
