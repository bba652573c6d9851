// The wait that queues behind a socket's standing registration: it must
// wake for every later arrival, the end of the stream, a cancel and a close,
// and never for data that is not there.

#include "platform/runtime/awaitable_operators.h"
#include "platform/runtime/quiet_read_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace hostdesk {
namespace {

namespace asio = boost::asio;
using namespace hostdesk::platform::awaitable_operators;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Reads what the socket holds without waiting; "" when it is empty, and
// `ended` set at the end of the stream.
std::string drain(tcp::socket& s, bool& ended) {
  std::string got;
  char buf[16];  // small: several reads before the socket is empty
  while (true) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) ended = true;
    return got;
  }
}

struct Pair {
  tcp::socket server;  // on a connection context
  tcp::socket client;  // on the shared context
};

Pair connected_pair(platform::Runtime& rt) {
  tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(rt.io());
  client.connect(acceptor.local_endpoint());
  tcp::socket server(rt.next_connection_executor());
  acceptor.accept(server);
  return {std::move(server), std::move(client)};
}

// What the reader has taken so far, watched from the test's thread.
class Progress {
 public:
  void add(const std::string& piece, bool ended) {
    std::lock_guard lock(mutex_);
    taken_ += piece;
    ended_ = ended_ || ended;
    changed_.notify_all();
  }
  void finish(boost::system::error_code ec) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    last_ = ec;
    changed_.notify_all();
  }
  // Waits (10 s at most) until the reader has taken `n` bytes.
  bool reached(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return taken_.size() >= n; });
  }
  bool finished_within_10s() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return finished_; });
  }
  std::string taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  boost::system::error_code last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string taken_;
  bool ended_ = false;
  bool finished_ = false;
  boost::system::error_code last_;
};

// Reads the socket empty, waits quietly, again, until the end of the stream
// or a wait's error.
asio::awaitable<void> reader(tcp::socket& s, Progress& progress) {
  while (true) {
    bool ended = false;
    const std::string got = drain(s, ended);
    progress.add(got, ended);
    if (ended) break;
    auto [ec] = co_await platform::async_quiet_read_wait(s, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      progress.finish(ec);
      co_return;
    }
  }
  progress.finish({});
}

TEST(QuietReadWait, EveryLaterArrivalAndTheEndWakeTheReader) {
  platform::Runtime rt(1, 1, 1);
  auto [server, client] = connected_pair(rt);
  Progress progress;
  asio::co_spawn(server.get_executor(), reader(server, progress), asio::detached);
  // Each piece goes out once the reader has the ones before: it comes to a
  // socket that was read empty, whose edge the reactor has already taken.
  const std::vector<std::string> pieces = {"{\"State\": {}}\r\n", "half a li", "ne\r\n", "x",
                                           std::string(300000, 'y'), "{\"Chat\": \"last\"}\r\n"};
  std::string sent;
  for (const auto& p : pieces) {
    asio::write(client, asio::buffer(p));
    sent += p;
    ASSERT_TRUE(progress.reached(sent.size())) << "no wake-up after " << sent.size() << " bytes";
  }
  client.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(progress.finished_within_10s());
  EXPECT_EQ(progress.taken(), sent);
  EXPECT_TRUE(progress.ended());
  EXPECT_FALSE(progress.last());
}

TEST(QuietReadWait, ACancelACloseAndALostRaceEndTheWait) {
  enum class End { cancel, close, timer_wins };
  for (const End how : {End::cancel, End::close, End::timer_wins}) {
    SCOPED_TRACE(static_cast<int>(how));
    platform::Runtime rt(1, 1, 1);
    auto [server, client] = connected_pair(rt);
    std::promise<boost::system::error_code> ended;
    auto ended_f = ended.get_future();
    asio::co_spawn(
        server.get_executor(),
        [&]() -> asio::awaitable<void> {
          if (how == End::timer_wins) {
            asio::steady_timer t(server.get_executor(), 50ms);
            auto r = co_await (platform::async_quiet_read_wait(server, asio::as_tuple(asio::use_awaitable)) ||
                               t.async_wait(asio::use_awaitable));
            ended.set_value(r.index() == 1 ? asio::error::operation_aborted : std::get<0>(std::get<0>(r)));
            co_return;
          }
          auto [ec] = co_await platform::async_quiet_read_wait(server, asio::as_tuple(asio::use_awaitable));
          ended.set_value(ec);
        },
        asio::detached);
    if (how != End::timer_wins) {
      // Once the wait is queued (the post runs after the coroutine's first turn).
      std::promise<void> done;
      asio::post(server.get_executor(), [&] {
        boost::system::error_code ignored;
        if (how == End::cancel) server.cancel(ignored);
        if (how == End::close) server.close(ignored);
        done.set_value();
      });
      done.get_future().wait();
    }
    ASSERT_EQ(ended_f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended_f.get(), asio::error::operation_aborted);
    if (how == End::close) continue;
    // The registration is intact: the next quiet wait wakes for data.
    Progress progress;
    asio::post(server.get_executor(),
               [&] { asio::co_spawn(server.get_executor(), reader(server, progress), asio::detached); });
    asio::write(client, asio::buffer(std::string("after\r\n")));
    EXPECT_TRUE(progress.reached(7));
    std::promise<void> closed;
    asio::post(server.get_executor(), [&] {
      boost::system::error_code ignored;
      server.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    EXPECT_TRUE(progress.finished_within_10s());
  }
}

}  // namespace
}  // namespace hostdesk
