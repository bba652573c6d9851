/*
 * Pushes a filler body into a connected socket until all of it is written, a wait or a send fails,
 * or the peer says something. One loop alternates between building the next frame and writing what
 * is left of it.
 */
#include "support/body_flood.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace hostdesk::test {

std::uint64_t send_body_until_answered(int fd, std::uint64_t total, bool chunked,
                                       std::chrono::milliseconds wait) {
  constexpr std::size_t kPiece = 64 * 1024;
  const std::string data(kPiece, 'g');
  std::uint64_t made = 0;  // body bytes put into frames so far
  std::uint64_t sent = 0;  // body bytes written
  std::string frame;       // what goes next on the wire
  std::size_t at = 0;      // how much of `frame` is written
  std::size_t frame_body = 0;
  bool last_made = false;
  while (true) {
    // A frame's body bytes count once its last byte is written, so a frame cut off midway adds
    // nothing to the result.
    if (at == frame.size()) {
      sent += frame_body;
      frame_body = 0;
      // With chunking, 65537 bytes go out as chunks of size 10000 and 1 (hex), then the zero
      // chunk, which even an empty body needs.
      if (made == total && (!chunked || last_made)) break;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - made));
      made += n;
      frame_body = n;
      at = 0;
      if (!chunked) {
        frame.assign(data, 0, n);
      } else if (n > 0) {
        frame = fmt::format("{:x}\r\n", n);
        frame.append(data, 0, n);
        frame += "\r\n";
      } else {
        frame = "0\r\n\r\n";
        last_made = true;
      }
    }
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    // Tested before sending, since a socket can be readable and writable at once and the answer
    // must win.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;  // answered, or gone
    const auto n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  return sent;
}

}  // namespace hostdesk::test
