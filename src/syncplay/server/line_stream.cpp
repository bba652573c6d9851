// Frame reading shared by every stream type, and the clock-aware sleep.
#include "syncplay/server/line_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/connection_turn.h"
#include "syncplay/server/outbound.h"

namespace hostdesk::syncplay {

namespace asio = boost::asio;
using namespace hostdesk::platform::awaitable_operators;

namespace {
class WriteZeroCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "syncplay.write"; }
  std::string message(int) const override { return "write zero"; }
};
}  // namespace

boost::system::error_code write_zero_error() {
  static const WriteZeroCategory category;
  return {1, category};
}

boost::system::error_code sink_error(int error) {
  if (error == kSinkWriteZero) return write_zero_error();
  return {error, boost::system::system_category()};
}

asio::awaitable<void> sleep_until(const platform::Clock& clock, platform::MonoTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The process clock is the steady clock itself: one wait does it. A test
  // clock may be stepped, so re-read it at least once a second.
  const bool real = &clock == &platform::system_clock();
  while (true) {
    const auto now = clock.now_mono();
    if (now >= deadline) co_return;
    auto wait = deadline - now;
    if (!real) wait = std::min<platform::MonoClock::duration>(wait, std::chrono::milliseconds(200));
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {
// The read buffer of a connection context's thread, made on first use.
char* thread_read_buffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(kThreadReadBufferBytes);
  return buf.get();
}
}  // namespace

asio::awaitable<std::tuple<boost::system::error_code>> LineStream::wait_readable(bool) {
  co_return std::tuple<boost::system::error_code>(asio::error::operation_not_supported);
}

// In place: one read takes what the socket holds, into the thread's buffer.
// The read is left out only when this very handler already found the socket
// empty: readiness that came since is still with the reactor, and the wait
// sees it. Nothing means: wait until readable.
std::optional<ReadResult> LineStream::take_in_place() {
  while (true) {
    if (auto r = decoder_.next()) return r;
    if (ended_) return decoder_.finish();
    if (empty_ && empty_turn_ == platform::connection_turn()) break;
    boost::system::error_code ec;
    char* buf = thread_read_buffer();
    const std::size_t n = read_now(buf, kThreadReadBufferBytes, ec);
    if (ec == asio::error::would_block) break;
    if (ec) return ReadResult(ReadError{ReadErrorKind::io, ec.message()});
    if (n == 0) {
      ended_ = true;
      continue;
    }
    decoder_.feed(std::string_view(buf, n));
    empty_ = n < kThreadReadBufferBytes;
    empty_turn_ = platform::connection_turn();
  }
  empty_ = false;
  return std::nullopt;
}

asio::awaitable<std::optional<boost::system::error_code>> LineStream::wait_readable_until(
    const platform::Clock& clock, platform::MonoTime deadline) {
  // Run as a group, the wait may start in a later turn: it re-arms.
  auto r = co_await (wait_readable(false) || sleep_until(clock, deadline));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::get<0>(r));
}

// An idle connection waits in here for most of its life, so the body is
// kept to the waits: what needs no waiting is done in take_in_place, and
// the wait with a deadline (before the login) in a coroutine of its own.
asio::awaitable<std::optional<ReadResult>> LineStream::next_frame(
    const platform::Clock* clock, std::optional<platform::MonoTime> deadline) {
  if (!reads_in_place()) co_return co_await read_buffered(clock, deadline);
  while (true) {
    if (auto r = take_in_place()) co_return r;
    boost::system::error_code ec;
    if (deadline && clock != nullptr) {
      auto waited = co_await wait_readable_until(*clock, *deadline);
      if (!waited) co_return std::nullopt;  // timed out
      ec = *waited;
    } else {
      std::tie(ec) = co_await wait_readable(true);
    }
    if (ec) co_return ReadResult(ReadError{ReadErrorKind::io, ec.message()});
  }
}

asio::awaitable<std::optional<ReadResult>> LineStream::read_buffered(
    const platform::Clock* clock, std::optional<platform::MonoTime> deadline) {
  while (true) {
    if (auto r = decoder_.next()) co_return std::move(*r);
    if (ended_) co_return decoder_.finish();
    if (read_buf_.empty()) read_buf_.resize(kReadBufferBytes);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (deadline && clock != nullptr) {
      auto r = co_await (read_some(read_buf_.data(), read_buf_.size(), ec) || sleep_until(*clock, *deadline));
      if (r.index() == 1) co_return std::nullopt;
      n = std::get<0>(r);
    } else {
      n = co_await read_some(read_buf_.data(), read_buf_.size(), ec);
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      ended_ = true;
      continue;
    }
    if (ec) co_return ReadResult(ReadError{ReadErrorKind::io, ec.message()});
    decoder_.feed(std::string_view(read_buf_.data(), n));
  }
}

}  // namespace hostdesk::syncplay
