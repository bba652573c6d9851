/*
 * Adapts one end of an in-memory pipe to the line stream a session uses: a write races the pipe
 * against a timer, a read turns an empty result into end of file, and outcomes travel as error
 * codes.
 */
#include "syncplay/mux/ws_bridge_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/awaitable_operators.h"

namespace hostdesk::syncplay::mux {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> PipeLineStream::write_all(std::string_view bytes,
                                                                     std::chrono::milliseconds limit) {
  using namespace hostdesk::platform::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever finishes first decides: index 1 means the limit ran out, index 0 carries the pipe's
  // own success flag.
  auto r = co_await (end_.write_all(bytes) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return asio::error::timed_out;
  if (!std::get<0>(r)) co_return asio::error::broken_pipe;
  co_return boost::system::error_code{};
}

asio::awaitable<void> PipeLineStream::shutdown_send(std::chrono::milliseconds) {
  end_.shutdown_send();
  co_return;
}

asio::awaitable<std::size_t> PipeLineStream::read_some(char* buf, std::size_t n,
                                                       boost::system::error_code& ec) {
  const std::size_t got = co_await end_.read_some(buf, n);
  // On any other count ec stays as the caller passed it.
  if (got == 0) ec = asio::error::eof;
  co_return got;
}

}  // namespace hostdesk::syncplay::mux
