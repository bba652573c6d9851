// The plain TCP implementation of ByteStream.

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/http/stream.h"

namespace hostdesk::platform::http {
namespace {

// At most this much per sendfile call, so one call never holds the thread
// for long.
constexpr std::uint64_t kMaxSendfile = 1 << 20;

// sendfile to a socket the peer has closed raises SIGPIPE, which would end
// the process (it has no MSG_NOSIGNAL, as send has). The signal is blocked on
// this thread for the call and one it raised is taken off again; -1 with
// errno set as sendfile leaves it.
ssize_t sendfile_quietly(int socket, int fd, off_t* offset, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t r = ::sendfile(socket, fd, offset, n);
  const int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    const timespec none{};
    while (sigtimedwait(&pipe_set, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() override { return socket_.get_executor(); }
  bool is_tls() const override { return false; }
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override {
    ErrorCode ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
  }
  void close() override {
    ErrorCode ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  void shutdown_send() override {
    ErrorCode ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  asio::ip::tcp::socket* tcp_socket() override { return &socket_; }

  bool sends_files() const override { return true; }

  // The kernel copies from the page cache to the socket; a full send buffer
  // is waited out on the reactor like any other write.
  asio::awaitable<Result<std::uint64_t>> send_file(int fd, std::uint64_t offset,
                                                   std::uint64_t length) override {
    ErrorCode ec;
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
    if (ec) co_return fail(io_error_text(ec));
    std::uint64_t sent = 0;
    while (sent < length) {
      auto at = static_cast<off_t>(offset + sent);
      const auto n =
          sendfile_quietly(socket_.native_handle(), fd, &at,
                           static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, kMaxSendfile)));
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;  // the file ended
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
        if (wec) co_return fail(io_error_text(wec));
        continue;
      }
      // The file's side: an unreadable or unsuitable file stops the send
      // with what went out; the caller reads the rest another way.
      if (err == EIO || err == EINVAL || err == EOVERFLOW || err == ESPIPE || err == ENOSYS) break;
      co_return fail(io_error_text(ErrorCode(err, boost::system::system_category())));
    }
    co_return sent;
  }

 protected:
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void do_write_some(ConstBuffers buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

StreamPtr make_tcp_stream(asio::ip::tcp::socket socket, std::string_view prefix) {
  auto s = std::make_shared<TcpStream>(std::move(socket));
  s->unread(prefix);
  return s;
}

}  // namespace hostdesk::platform::http
