// The plain TCP instance of LineStream.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>

#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/connection_executors.h"
#include "platform/runtime/quiet_read_wait.h"
#include "platform/runtime/runtime.h"
#include "syncplay/server/line_stream.h"
#include "syncplay/server/outbound.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
using namespace hostdesk::platform::awaitable_operators;
using boost::system::error_code;

// Non-blocking sends on the socket's descriptor from whichever thread holds
// the writer's turn. The lock keeps a close on the connection's strand from
// racing a send on another thread: once shut, the descriptor (which the
// system may hand to a new connection) is never used again.
class TcpSendGate final : public DirectSink {
 public:
  // A descriptor of -1, given for a socket that is not open, makes a gate that is shut from the
  // start.
  explicit TcpSendGate(int fd) : fd_(fd) {}

  // Returns how many bytes the socket took, also when `error` is set. A full socket buffer is no
  // error: of 1000 bytes with room for 600, the result is 600 and `error` keeps the caller's
  // value, so callers start it at 0.
  std::size_t send_now(std::string_view bytes, int& error) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      error = EBADF;
      return 0;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_DONTWAIT keeps the lock from being held through a wait, and without MSG_NOSIGNAL a
      // send to a peer that is gone would raise SIGPIPE.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // errno means something only after a negative result, so a send of 0 bytes gets a code of
      // its own.
      error = n < 0 ? errno : kSinkWriteZero;
      break;
    }
    return done;
  }

  // Waits for a send in progress, since that holds the lock. It does not close the descriptor, and
  // calling it again changes nothing.
  void shut() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
  }

 private:
  std::mutex mutex_;
  int fd_;
};

// The later initialisers read `socket_`, not the moved-from parameter, so `socket_` must stay
// declared first.
TcpLineStream::TcpLineStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      in_place_(socket_.is_open() && platform::Runtime::is_connection_executor(socket_.get_executor())),
      gate_(std::make_shared<TcpSendGate>(socket_.is_open() ? socket_.native_handle() : -1)) {}

// Holders of the direct sink may keep the gate alive longer than the stream. The body runs before
// `socket_` is destroyed, so the gate is shut before the descriptor closes.
TcpLineStream::~TcpLineStream() { gate_->shut(); }

asio::ip::tcp::socket TcpLineStream::take_socket() {
  gate_->shut();
  return std::move(socket_);
}

std::shared_ptr<DirectSink> TcpLineStream::direct_sink() { return gate_; }

asio::awaitable<std::size_t> TcpLineStream::read_some(char* buf, std::size_t n, error_code& ec) {
  auto [e, got] = co_await socket_.async_read_some(asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  ec = e;
  co_return got;
}

// A result of 0 with `ec` unset is the end of the stream; with `ec` set, nothing was read.
std::size_t TcpLineStream::read_now(char* buf, std::size_t n, error_code& ec) {
  if (!socket_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  while (true) {
    const ssize_t got = ::recv(socket_.native_handle(), buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    // take_in_place turns would_block into a wait; any other error ends the read as an io failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      ec = asio::error::would_block;
    else
      ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

asio::awaitable<std::tuple<error_code>> TcpLineStream::wait_readable(bool just_emptied) {
  // The quiet wait relies on the socket having been found empty in this same turn.
  // wait_readable_until passes false, because its wait may start in a later one.
  if (just_emptied && in_place_)
    return platform::async_quiet_read_wait(socket_, asio::as_tuple(asio::use_awaitable));
  return socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

// A short count with `ec` untouched means the socket buffer is full.
std::size_t TcpLineStream::try_write(std::string_view bytes, error_code& ec) {
  int error = 0;
  const std::size_t done = gate_->send_now(bytes, error);
  if (error != 0) ec = sink_error(error);
  return done;
}

asio::awaitable<error_code> TcpLineStream::write_all(std::string_view bytes,
                                                     std::chrono::milliseconds limit) {
  // Most writes fit the socket buffer: no timer, no suspension.
  error_code ec0;
  // Drops what was sent, so the waiting write goes on from there: after 600 of 1000 bytes, it
  // sends the last 400.
  bytes.remove_prefix(try_write(bytes, ec0));
  if (ec0) co_return ec0;
  if (bytes.empty()) co_return error_code{};
  asio::steady_timer timer(socket_.get_executor());
  // One timer covers the whole rest; it is not restarted when part of it goes out.
  timer.expires_after(limit);
  auto r = co_await (asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                       asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return asio::error::make_error_code(asio::error::timed_out);
  auto [ec, n] = std::get<0>(r);
  if (!ec && n < bytes.size()) co_return write_zero_error();
  co_return ec;
}

// The limit is not needed, as shutting down the socket does not wait. The receiving direction
// stays open.
asio::awaitable<void> TcpLineStream::shutdown_send(std::chrono::milliseconds) {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpLineStream::close() {
  gate_->shut();
  error_code ec;
  socket_.close(ec);
}

bool TcpLineStream::move_to(const asio::any_io_executor& ex) {
  // The send gate keeps using the descriptor throughout, unless the move
  // fails: then it is shut before the descriptor closes.
  socket_ = platform::move_socket(std::move(socket_), ex, [this] { gate_->shut(); });
  // A failed move has already shut the gate through the callback above.
  if (!socket_.is_open()) return false;
  in_place_ = platform::Runtime::is_connection_executor(ex);
  // The remembered turn was counted on the old thread and could by chance equal the new thread's,
  // which would skip a read that is due.
  forget_empty_read();
  return true;
}

void TcpLineStream::cancel() {
  error_code ec;
  socket_.cancel(ec);
}

}  // namespace hostdesk::syncplay
