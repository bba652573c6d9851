// WebSocket upgrade, messages, limits and split halves over loopback.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/ws/socket.h"
#include "support/http_test_server.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace ws = platform::ws;
namespace asio = boost::asio;
using test::IoThreads;
using test::LoopbackHttpServer;

// An echo endpoint: every text or binary message comes back as it came.
http::Router echo_router(ws::Limits limits) {
  http::Router r;
  // The handler captures limits by value because it runs for later requests, after echo_router has
  // returned and its parameter is gone.
  r.get("/echo", [limits](http::Request& req) -> asio::awaitable<http::Response> {
    co_return ws::upgrade(req, limits, [](ws::Socket s) -> asio::awaitable<void> {
      while (true) {
        // The loop ends on a failed read, a close message or a failed send. The result is tested
        // before it is dereferenced, and since the message goes back whole, text stays text and
        // binary stays binary.
        auto m = co_await s.read();
        if (!m || m->kind == ws::Kind::close) co_return;
        if (!co_await s.send(*m)) co_return;
      }
    });
  });
  return r;
}

// The target is taken by value so that it lives in the coroutine frame across the suspensions. A
// failed TCP connect or upgrade comes back as an error in the Result, which callers must check
// before using the socket.
asio::awaitable<Result<ws::Socket>> open_client(std::uint16_t port, std::string target,
                                                ws::Limits limits = {}) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  // as_tuple delivers the error code as a value; with plain use_awaitable a refused connection
  // would throw instead.
  auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  auto stream = http::make_tcp_stream(std::move(sock));
  co_return co_await ws::connect(stream, fmt::format("127.0.0.1:{}", port), std::move(target), limits);
}

class WsTest : public ::testing::Test {
 protected:
  // A fixture member outlives the locals of a test body, so the servers built on it are destroyed
  // before it is.
  IoThreads io_;
};

TEST_F(WsTest, EchoesTextAndBinaryAndClosesCleanly) {
  LoopbackHttpServer srv(io_, echo_router({}));
  // Capturing by reference is sound here: run hands back the coroutine's result, so the coroutine
  // has finished before the closure and the server go out of scope.
  auto result = io_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto s = co_await open_client(srv.port(), "/echo");
    if (!s) {
      seen.push_back("connect failed: " + s.error());
      co_return seen;
    }
    co_await s->send_text("hello");
    // The length is given explicitly because the data starts with a zero byte; built from the bare
    // literal, the string would be empty.
    co_await s->send_binary(std::string("\x00\x01\x02", 3));
    co_await s->send(ws::Message{ws::Kind::ping, "abc", 0});  // answered by the peer itself
    for (int i = 0; i < 2; ++i) {
      auto m = co_await s->read();
      seen.push_back(m ? fmt::format("{}:{}", m->kind == ws::Kind::text ? "text" : "binary", m->data.size())
                       : "error " + m.error());
    }
    co_await s->close(1000, "bye");
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"text:5", "binary:3"}));
}

TEST_F(WsTest, MessageOverTheLimitClosesWith1009) {
  // Only the server gets the small limit. The client keeps the defaults, so the close must come
  // from the server's reading side.
  LoopbackHttpServer srv(io_, echo_router({.max_message = 1200}));
  auto result = io_.run([&]() -> asio::awaitable<std::string> {
    auto s = co_await open_client(srv.port(), "/echo");
    if (!s) co_return "connect failed";
    co_await s->send_binary(std::string(1200, 'a'));  // exactly the limit passes
    auto first = co_await s->read();
    if (!first || first->data.size() != 1200) co_return "limit-sized message not echoed";
    co_await s->send_binary(std::string(1201, 'a'));
    auto second = co_await s->read();
    // The peer's close arrives as a message of kind close carrying its code, not as a read error:
    // 1201 bytes against a limit of 1200 gives "close 1009".
    if (!second) co_return "error " + second.error();
    co_return fmt::format("{} {}", second->kind == ws::Kind::close ? "close" : "data", second->code);
  }());
  EXPECT_EQ(result, "close 1009");
}

TEST_F(WsTest, HalvesWorkFromSeparateTasks) {
  // The server pushes three messages from a writer task while its reader
  // task waits for the client's single message.
  http::Router r;
  r.get("/split", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return ws::upgrade(req, {}, [](ws::Socket s) -> asio::awaitable<void> {
      auto [reader, writer] = s.split();
      auto ex = co_await asio::this_coro::executor;
      // The writer is copied into the spawned task, so that task and this coroutine both send on
      // the one connection while the read below is pending.
      asio::co_spawn(
          ex,
          [writer]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i)
              co_await writer.send(ws::Message{ws::Kind::text, fmt::format("push {}", i), 0});
          },
          asio::detached);
      auto m = co_await reader.read();
      if (m && m->kind == ws::Kind::text)
        co_await writer.send(ws::Message{ws::Kind::text, "got " + m->data, 0});
      co_await writer.close();
    });
  });
  LoopbackHttpServer srv(io_, std::move(r));
  auto result = io_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto s = co_await open_client(srv.port(), "/split");
    if (!s) co_return seen;
    // A failed read turns into an empty message, so it shows up as a mismatch in the final
    // comparison. Reading all three pushes before sending "x" fixes the order: "got x" cannot
    // overtake a push.
    for (int i = 0; i < 3; ++i) seen.push_back((co_await s->read()).value_or(ws::Message{}).data);
    co_await s->send_text("x");
    seen.push_back((co_await s->read()).value_or(ws::Message{}).data);
    auto closing = co_await s->read();
    seen.push_back(closing && closing->kind == ws::Kind::close ? "closed" : "no close");
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"push 0", "push 1", "push 2", "got x", "closed"}));
}

TEST_F(WsTest, RequestsThatAreNotUpgradesAreRefused) {
  LoopbackHttpServer srv(io_, echo_router({}));
  struct Case {
    std::string name, headers;
    unsigned status;
    std::string body;
  };
  // The valid version and key are shared by the first two cases, leaving the missing header as the
  // only reason to refuse.
  const std::string good_rest =
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The wrong version case also lacks a key, yet expects the version message, so the version must
  // be checked first. Its Connection value is a list, in which "Upgrade" has to be found as one of
  // the entries.
  const std::vector<Case> cases = {
      {"no connection upgrade", "Upgrade: websocket\r\n" + good_rest, 400,
       "Connection header did not include 'upgrade'"},
      {"no upgrade header", "Connection: Upgrade\r\n" + good_rest, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"wrong version",
       "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n", 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", 400,
       "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is written out by hand so that single headers can be left out. Each case's
    // headers end in a line break, and the one added here makes the blank line that ends the head.
    auto res = test::raw_request(srv.port(), "GET /echo HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // The check itself refuses other methods (routes that accept any method).
  http::Request post;
  // The echo route is registered for GET, so the check is called directly. No upgrade headers are
  // set either, so a 405 rather than a 400 shows that the method is checked first.
  post.method = "POST";
  auto refusal = ws::check_upgrade(post);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 405);
  EXPECT_EQ(refusal->body, "Request method must be `GET`");
}

}  // namespace
}  // namespace hostdesk
