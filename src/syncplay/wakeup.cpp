/*
 * Suspends the waiting coroutine until the channel delivers a signal, and turns a channel error
 * into an exception.
 */
#include "syncplay/wakeup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hostdesk::syncplay {

boost::asio::awaitable<void> Wakeup::wait() {
  auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace hostdesk::syncplay
