// Server-sent events and the server's graceful stop, over loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/sse.h"
#include "support/http_test_server.h"
#include "support/wait_for.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using test::IoThreads;
using test::LoopbackHttpServer;
using test::RawConnection;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

TEST(SseFormat, FramesEventsAsTheStandardSays) {
  struct Case {
    http::SseEvent event;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {{"status", R"({"a":1})"}, "event: status\ndata: {\"a\":1}\n\n"},
      {{"resync", ""}, "event: resync\ndata:\n\n"},
      {{"log", "a\nb"}, "event: log\ndata: a\ndata: b\n\n"},
      // CR and LF each end a line, so CR LF leaves an empty line between.
      {{"log", "a\r\nb"}, "event: log\ndata: a\ndata: \ndata: b\n\n"},
      {{"log", "a\n"}, "event: log\ndata: a\n\n"},
      {{"ping", std::nullopt}, "event: ping\n\n"},
      {{"", "only data"}, "data: only data\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::format_sse(c.event), c.wire);
  }
}

// An event stream fed through a channel: a message "kind:data" becomes an
// event; closing the channel ends the stream.
http::Router events_router(
    std::shared_ptr<Channel> ch, std::chrono::milliseconds keep_alive,
    std::shared_ptr<std::atomic<int>> slow_started = std::make_shared<std::atomic<int>>()) {
  http::Router r;
  r.get("/events", [ch, keep_alive](http::Request&) -> asio::awaitable<http::Response> {
    http::SseNext next = [ch]() -> asio::awaitable<std::optional<http::SseEvent>> {
      auto [ec, msg] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      const auto colon = msg.find(':');
      co_return http::SseEvent{msg.substr(0, colon), msg.substr(colon + 1)};
    };
    co_return http::sse_response(next, keep_alive);
  });
  r.get("/slow", test::slow_handler(slow_started));
  r.get("/fast",
        [](http::Request&) -> asio::awaitable<http::Response> { co_return http::text(200, "fast"); });
  return r;
}

class SseTest : public ::testing::Test {
 protected:
  IoThreads io_;
  std::shared_ptr<Channel> ch_ = std::make_shared<Channel>(io_.context(), 16);
};

TEST_F(SseTest, EventsKeepAliveAndEnd) {
  LoopbackHttpServer srv(io_, events_router(ch_, std::chrono::milliseconds(200)));
  RawConnection c(srv.port());
  c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string head = c.read_until("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);

  ASSERT_TRUE(ch_->try_send(boost::system::error_code{}, std::string(R"(status:{"x":1})")));
  EXPECT_NE(c.read_until("event: status\ndata: {\"x\":1}\n\n").size(), 0u);
  // Nothing to send for a while: a keep-alive comment comes.
  EXPECT_NE(c.read_until("\n:\n\n").size(), 0u);
  ASSERT_TRUE(ch_->try_send(boost::system::error_code{}, std::string("resync:")));
  EXPECT_NE(c.read_until("event: resync\ndata:\n\n").size(), 0u);
  // The source ends: the chunked body ends and the connection stays usable.
  ch_->close();
  EXPECT_NE(c.read_until("0\r\n\r\n").size(), 0u);
}

TEST_F(SseTest, GracefulStopFinishesRequestsClosesIdleAndEndsStreams) {
  auto slow_started = std::make_shared<std::atomic<int>>(0);
  LoopbackHttpServer srv(io_, events_router(ch_, std::chrono::seconds(15), slow_started));
  RawConnection idle(srv.port());
  idle.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.read_response().body, "fast");
  RawConnection stream(srv.port());
  stream.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  stream.read_until("\r\n\r\n");
  RawConnection busy(srv.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Stop once the slow request is inside its handler (a connection whose
  // request has not arrived yet counts as idle and is closed at once).
  ASSERT_TRUE(test::wait_for([&] { return slow_started->load() == 1; }));

  auto stopped = asio::co_spawn(io_.executor(), srv.server().stop(std::chrono::seconds(5)), asio::use_future);
  // The request in flight is answered, with the close announced.
  auto res = busy.read_response();
  EXPECT_EQ(res.body, "finished");
  EXPECT_EQ(res.headers.get("Connection").value_or(""), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  // The endless stream ends well before the grace period is over.
  EXPECT_NE(stream.read_until("0\r\n\r\n").size(), 0u);
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  EXPECT_EQ(srv.server().open_connections(), 0u);
}

TEST_F(SseTest, StopClosesWhatOutlivesTheGracePeriod) {
  http::Router r;
  r.get("/hold", test::holding_takeover());
  LoopbackHttpServer srv(io_, std::move(r));
  RawConnection c(srv.port());
  c.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 101);
  const auto start = std::chrono::steady_clock::now();
  srv.stop(std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(srv.server().open_connections(), 0u);
}

}  // namespace
}  // namespace hostdesk
