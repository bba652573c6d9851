// The plain TCP instance of LineStream.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "syncplay/line_stream.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

TcpLineStream::TcpLineStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  error_code ec;
  // Writes are tried at once first; only what the kernel does not take waits.
  socket_.non_blocking(true, ec);
}

// The caller's buffer and ec are written when the read completes, so both must stay alive until
// then. The end of the stream arrives as an error code with a count of 0.
asio::awaitable<std::size_t> TcpLineStream::read_some(char* buf, std::size_t n, error_code& ec) {
  auto [e, got] = co_await socket_.async_read_some(asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
  ec = e;
  co_return got;
}

// Returns how many bytes the kernel took. A short count with a clear ec means the socket buffer is
// full and the rest may be sent later; a short count with ec set means the connection failed.
std::size_t TcpLineStream::try_write(std::string_view bytes, error_code& ec) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      break;
    }
    if (ec) break;
    // Without this check a write that makes no progress and reports no error would repeat forever.
    if (n == 0) {
      ec = write_zero_error();
      break;
    }
    done += n;
  }
  return done;
}

asio::awaitable<error_code> TcpLineStream::write_all(std::string_view bytes,
                                                     std::chrono::milliseconds limit) {
  // Most writes fit the socket buffer: no timer, no suspension.
  error_code ec0;
  // Of 5000 bytes with 3000 taken at once, only the last 2000 go on to the timed write, so nothing
  // is sent twice and the limit covers just the remainder.
  bytes.remove_prefix(try_write(bytes, ec0));
  if (ec0) co_return ec0;
  if (bytes.empty()) co_return error_code{};
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(limit);
  // The first operation to finish wins and the other is cancelled. Index 1 is the timer; by then
  // part of the bytes may already be sent, so the stream can be left in the middle of a line.
  auto r = co_await (asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                       asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return asio::error::make_error_code(asio::error::timed_out);
  auto [ec, n] = std::get<0>(r);
  if (!ec && n < bytes.size()) co_return write_zero_error();
  co_return ec;
}

// Ends only the sending direction, so the peer sees end of stream while its own data can still be
// read. Nothing is waited for, which is why the limit goes unused.
asio::awaitable<void> TcpLineStream::shutdown_send(std::chrono::milliseconds) {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpLineStream::close() {
  error_code ec;
  socket_.close(ec);
}

// Pending operations end with operation_aborted, but unlike after close the socket stays open.
void TcpLineStream::cancel() {
  error_code ec;
  socket_.cancel(ec);
}

}  // namespace hostdesk::syncplay
