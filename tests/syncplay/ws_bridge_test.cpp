// Syncplay over a WebSocket on the shared port, next to a plain TCP client
// in the same room.

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mux_fixture.h"
#include "platform/runtime/pipe.h"
#include "platform/ws/socket.h"
#include "support/line_client.h"

namespace hostdesk::syncplay::test_mux {
namespace {

using nlohmann::json;
namespace ws = platform::ws;

std::string hello(const std::string& user) {
  return json{{"Hello", {{"username", user}, {"room", {{"name", "lobby"}}}, {"version", "1.6.9"}}}}.dump();
}

class WsBridge : public MuxServer {
 protected:
  test::IoThreads client_io_{1};
};

TEST_F(WsBridge, ExchangesChatBothWays) {
  start();
  test::LineClient tcp(port());
  ASSERT_TRUE(tcp.send_line(hello("bob")));
  ASSERT_TRUE(tcp.read_line_containing("\"Hello\""));
  std::atomic<bool> web_chatted{false};
  std::thread bob([&] {
    auto line = tcp.read_line_containing("hi from the web", 20s);
    web_chatted = line.has_value();
    tcp.send_line(json{{"Chat", "hi from tcp"}}.dump());
  });
  // JSON is built outside the coroutine (g++ 12 mishandles braced lists there).
  const std::string ann = hello("ann");
  const std::string lines = json{{"Chat", "hi from the web"}}.dump() + "\n" +
                            json{{"State", {{"playstate", {{"position", 3.0}, {"paused", false}}}}}}.dump();
  auto outcome = client_io_.run([&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await sock.async_connect({asio::ip::address_v4::loopback(), port()},
                                asio::redirect_error(asio::use_awaitable, ec));
    auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)), host(), "/corvanith/ws");
    if (!s) co_return std::string("upgrade: ") + s.error();
    if (!co_await s->send_text(ann)) co_return std::string("send");
    if (!co_await s->send_text(lines)) co_return std::string("send");
    bool state_seen = false;
    for (int i = 0; i < 100; ++i) {
      auto m = co_await s->read();
      if (!m) co_return std::string("read: ") + m.error();
      if (m->kind == ws::Kind::close) co_return std::string("closed");
      if (m->data.find("\"State\"") != std::string::npos) state_seen = true;
      if (m->data.find("hi from tcp") != std::string::npos) {
        co_await s->close();
        co_return std::string(state_seen ? "" : "no State line");
      }
    }
    co_return std::string("no chat from bob");
  }());
  bob.join();
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(web_chatted);
}

TEST_F(WsBridge, TooShortVoicePacketEndsTheConnection) {
  start();
  const std::string ann = hello("ann");
  auto outcome = client_io_.run([&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect({asio::ip::address_v4::loopback(), port()}, asio::use_awaitable);
    auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)), host(), "/corvanith/ws");
    if (!s) co_return std::string("upgrade: ") + s.error();
    if (!co_await s->send_text(ann)) co_return std::string("send");
    if (!co_await s->send_binary(std::string(55, 'v'))) co_return std::string("send");
    for (int i = 0; i < 50; ++i) {
      auto m = co_await s->read();
      if (!m || m->kind == ws::Kind::close) co_return std::string("");
    }
    co_return std::string("still open");
  }());
  EXPECT_EQ(outcome, "");
}

// Messages past the route's bounds end the connection: a Text message over
// 256 KiB, a Binary one over the largest voice packet.
TEST_F(WsBridge, OversizedMessagesEndTheConnection) {
  start();
  const std::string ann = hello("ann");
  for (auto [kind, size] : {std::pair{ws::Kind::text, std::size_t{256 * 1024 + 1}},
                            std::pair{ws::Kind::binary, std::size_t{1201}}}) {
    const std::string payload(size, 'm');
    auto outcome = client_io_.run([&]() -> asio::awaitable<std::string> {
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      co_await sock.async_connect({asio::ip::address_v4::loopback(), port()}, asio::use_awaitable);
      ws::Limits limits;
      limits.max_message = 1 << 20;
      auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)), host(), "/corvanith/ws",
                                    limits);
      if (!s) co_return std::string("upgrade: ") + s.error();
      if (!co_await s->send(ws::Message(kind, payload))) co_return std::string("");
      for (int i = 0; i < 50; ++i) {
        auto m = co_await s->read();
        if (!m || m->kind == ws::Kind::close) co_return std::string("");
      }
      co_return std::string("still open");
    }());
    EXPECT_EQ(outcome, "") << size;
  }
  // A Text message of several lines just under the bound is taken.
  std::string many;
  while (many.size() < 200 * 1024)
    many += R"({"List":null})"
            "\n";
  auto outcome = client_io_.run([&]() -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect({asio::ip::address_v4::loopback(), port()}, asio::use_awaitable);
    auto s = co_await ws::connect(platform::http::make_tcp_stream(std::move(sock)), host(), "/corvanith/ws");
    if (!s) co_return std::string("upgrade: ") + s.error();
    if (!co_await s->send_text(ann + "\n" + many)) co_return std::string("send");
    for (int i = 0; i < 100; ++i) {
      auto m = co_await s->read();
      if (!m) co_return std::string("read: ") + m.error();
      if (m->kind == ws::Kind::close) co_return std::string("closed");
      if (m->data.find("\"List\"") != std::string::npos) co_return std::string("");
    }
    co_return std::string("no List answer");
  }());
  EXPECT_EQ(outcome, "");
}

TEST(Pipe, BoundedBothWaysAndEnds) {
  test::IoThreads io(2);
  auto result = io.run([]() -> asio::awaitable<std::string> {
    auto [a, b] = platform::make_pipe(16);
    auto ex = co_await asio::this_coro::executor;
    auto big = std::string(1000, 'p');
    auto writer = [&a, big]() -> asio::awaitable<void> {
      co_await a.write_all(big);
      a.shutdown_send();
    };
    asio::co_spawn(ex, writer(), asio::detached);
    std::string got;
    char buf[64];
    for (;;) {
      auto n = co_await b.read_some(buf, sizeof buf);
      if (n == 0) break;
      if (n > 16) co_return std::string("more than the bound at once");
      got.append(buf, n);
    }
    if (got != big) co_return std::string("lost bytes");
    b.close();
    if (co_await a.write_all("x")) co_return std::string("write after close");
    co_return std::string("");
  }());
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace hostdesk::syncplay::test_mux
