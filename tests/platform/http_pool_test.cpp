// The HTTP server with its connections on the runtime's connection contexts
// (the acceptor and the owner on the shared io_context, as the program runs
// it): requests are handled there, and the graceful stop, driven from the
// shared io_context, still ends every connection within its bound.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>

#include "platform/http/server.h"
#include "platform/runtime/runtime.h"
#include "support/http_test_server.h"
#include "support/wait_for.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RawConnection;

// A server on a Runtime as the browser panel runs one.
class PooledServer {
 public:
  PooledServer(platform::Runtime& rt, http::Router router)
      : rt_(rt),
        server_(http::Server::create(std::make_shared<const http::Router>(std::move(router)),
                                     http::with_connection_pool({}, rt.executor()))),
        acceptor_(asio::make_strand(rt.executor()), {asio::ip::make_address("127.0.0.1"), 0}) {
    loop_ = asio::co_spawn(acceptor_.get_executor(), server_->accept_loop(acceptor_), asio::use_future);
  }
  ~PooledServer() {
    stop_async(100ms).wait();
    loop_.wait();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  http::Server& server() { return *server_; }
  // The graceful stop, started from the shared io_context.
  std::future<void> stop_async(std::chrono::milliseconds grace) {
    return asio::co_spawn(rt_.executor(), server_->stop(grace), asio::use_future);
  }

 private:
  platform::Runtime& rt_;
  std::shared_ptr<http::Server> server_;
  asio::ip::tcp::acceptor acceptor_;
  std::future<void> loop_;
};

http::Router pool_router(platform::Runtime& rt, std::shared_ptr<std::atomic<int>> slow_started) {
  http::Router r;
  // Where the handler runs: "pool" on a connection context, else "shared".
  r.get("/where", [&rt](http::Request&) -> asio::awaitable<http::Response> {
    auto ex = co_await asio::this_coro::executor;
    co_return http::text(200, &ex.context() == &rt.io() ? "shared" : "pool");
  });
  r.get("/slow", test::slow_handler(slow_started));
  r.get("/hold", test::holding_takeover());
  return r;
}

TEST(HttpPool, RequestsRunOnTheConnectionContextsAndTheStopEndsEveryKindOfConnection) {
  platform::Runtime rt(2, 1, 2);
  auto slow_started = std::make_shared<std::atomic<int>>(0);
  PooledServer srv(rt, pool_router(rt, slow_started));

  // Keep-alive connections spread over both contexts; each answers there.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(srv.port()));
    for (int k = 0; k < 2; ++k) {
      idle.back()->send("GET /where HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(idle.back()->read_response().body, "pool");
    }
  }
  RawConnection held(srv.port());
  held.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(held.read_response().status, 101);
  RawConnection busy(srv.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(test::wait_for([&] { return slow_started->load() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  auto stopped = srv.stop_async(1s);
  // The request in flight is answered with the close announced; idle ones
  // close at once; the takeover is cut when the grace period is over.
  auto res = busy.read_response();
  EXPECT_EQ(res.body, "finished");
  EXPECT_EQ(res.headers.get("Connection").value_or(""), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer());
  EXPECT_TRUE(held.closed_by_peer());
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(srv.server().open_connections(), 0u);
  // Nothing new is taken once stopped.
  EXPECT_TRUE(srv.server().stopping());
}

TEST(HttpPool, WithoutARuntimeTheOptionsStayAsGiven) {
  test::IoThreads io(1);
  http::ServerOptions given;
  given.header_limit = 1234;
  const auto got = http::with_connection_pool(given, io.executor());
  EXPECT_FALSE(got.connection_executor);
  EXPECT_EQ(got.header_limit, 1234u);
}

}  // namespace
}  // namespace hostdesk
