/*
 * Puts bytes already taken off a connection back in front of what the transport still holds, and
 * offers reads and writes as coroutines that return a Result. unread() fills the held buffer, and
 * start_read() drains it before it passes a read on to do_read_some(). Failures become text
 * through io_error_text().
 */
#include "platform/http/stream.h"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace hostdesk::platform::http {

void ByteStream::unread(std::string_view bytes) {
  if (bytes.empty()) return;
  // Bytes still waiting were taken off the wire earlier, so they stay first.
  unread_.erase(0, unread_pos_);
  unread_pos_ = 0;
  unread_.append(bytes);
}

void ByteStream::start_read(asio::mutable_buffer buffer, IoHandler handler) {
  if (!has_unread() || buffer.size() == 0) {
    do_read_some(buffer, std::move(handler));
    return;
  }
  // Held bytes are not topped up from the transport, so a read may be short: with 10 held and room
  // for 4, n is 4 and 6 wait for the next call.
  const std::size_t n = std::min(buffer.size(), unread_.size() - unread_pos_);
  std::memcpy(buffer.data(), unread_.data() + unread_pos_, n);
  unread_pos_ += n;
  if (unread_pos_ == unread_.size()) {
    unread_.clear();
    unread_pos_ = 0;
  }
  // Never complete inside the initiating call: post through the handler's
  // own executor, as an operation on the socket would.
  asio::post(get_executor(), asio::append(std::move(handler), ErrorCode{}, n));
}

asio::awaitable<Result<std::size_t>> ByteStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  // The peer's end of stream is a success of 0 bytes here, not an error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(io_error_text(ec));
  co_return n;
}

asio::awaitable<Result<void>> ByteStream::write_all(asio::const_buffer buffer) {
  // Repeats partial writes until the whole buffer is out or one fails.
  auto [ec, n] = co_await asio::async_write(*this, buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(io_error_text(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> ByteStream::send_file(int, std::uint64_t, std::uint64_t) {
  co_return fail("this stream cannot send files");
}

std::string io_error_text(const ErrorCode& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

}  // namespace hostdesk::platform::http
