/*
 * Keeps bytes in order on a non-blocking socket: new data is sent directly only while nothing
 * waits, and EPOLLOUT is watched only while something does.
 */
#include "harness/pending_out.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace hostdesk::bench {

namespace {
void watch(int ep, int fd, void* tag, PendingOut& out, bool on) {
  // Saves a system call when the epoll set already watches for the right events.
  if (out.watching == on) return;
  out.watching = on;
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.ptr = tag;
  ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}
}  // namespace

bool send_or_hold(int ep, int fd, void* tag, PendingOut& out, std::string_view data) {
  // Sending now would overtake the bytes that wait.
  if (!out.bytes.empty()) {
    out.bytes.append(data);
    return true;
  }
  const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (w == static_cast<ssize_t>(data.size())) return true;
  if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  // Keeps only the part not taken: 60 of 100 bytes sent leaves 40.
  out.bytes.append(data.substr(w > 0 ? static_cast<std::size_t>(w) : 0));
  watch(ep, fd, tag, out, true);
  return true;
}

bool send_held(int ep, int fd, void* tag, PendingOut& out) {
  while (!out.bytes.empty()) {
    const ssize_t w = ::send(fd, out.bytes.data(), out.bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (w < 0) return false;
    out.bytes.erase(0, static_cast<std::size_t>(w));
  }
  watch(ep, fd, tag, out, false);
  return true;
}

}  // namespace hostdesk::bench
