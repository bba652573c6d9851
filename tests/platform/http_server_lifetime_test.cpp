// A connection handed to the server keeps the server alive: its owner may
// let go before the connection's task has even started.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>

#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using asio::ip::tcp;

TEST(HttpServerLifetime, AConnectionHandedOverOutlivesTheLastOwnersReference) {
  asio::io_context io;  // not running yet: the connection's task cannot start before the reset
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(client, asio::buffer(request));

  http::Router router;
  router.get("/hello", [](http::Request&) -> asio::awaitable<http::Response> { co_return http::text(200, "hi"); });
  auto server = http::Server::create(std::make_shared<const http::Router>(std::move(router)));
  server->serve(http::make_tcp_stream(std::move(accepted)), {});
  server.reset();

  std::thread runner([&] { io.run(); });
  std::string answer;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(answer), ec);  // until the server closes
  runner.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("hi")) << answer;
}

}  // namespace
}  // namespace hostdesk
