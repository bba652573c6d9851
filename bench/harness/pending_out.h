#pragma once
// Writing to a non-blocking socket served by an epoll set: what the kernel
// does not take at once waits here, behind anything already waiting, and the
// set watches the socket for EPOLLOUT until it has gone. The floor server and
// the voice clients write this way.

#include <string>
#include <string_view>

namespace hostdesk::bench {

struct PendingOut {
  std::string bytes;      // not yet taken by the kernel
  bool watching = false;  // EPOLLOUT asked for
};

// False when the socket failed (the caller closes it).
// Sends `data` now, or queues it behind what waits; `tag` is the socket's
// epoll data pointer, `ep` its epoll set.
bool send_or_hold(int ep, int fd, void* tag, PendingOut& out, std::string_view data);
// On EPOLLOUT: sends what waits, and stops watching once nothing does.
bool send_held(int ep, int fd, void* tag, PendingOut& out);

}  // namespace hostdesk::bench
