#pragma once
// A wake-up signal that keeps at most one pending wake-up, for one waiting
// coroutine; notify() may be called from any thread. (The server needs it
// before the shared runtime types are in; it is the same idea.)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace hostdesk::syncplay {

class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}
  void notify() { channel_.try_send(boost::system::error_code{}); }
  // Returns at once when a wake-up is pending.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace hostdesk::syncplay
