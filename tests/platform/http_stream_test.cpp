// The TCP byte stream's completions: they run on the executor of the code
// that started the operation (a strand, say, over an io_context run by
// several threads), not wherever the socket's reactor saw the event, and a
// cancelled read ends at once and leaves the stream usable.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "platform/http/stream.h"
#include "platform/runtime/awaitable_operators.h"
#include "support/http_test_server.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::IoThreads;

// A connected pair on 127.0.0.1: the server end as a ByteStream on the plain
// io_context executor (no strand), the client end a blocking socket.
struct Pair {
  explicit Pair(IoThreads& io) : client(io.context()) {
    tcp::acceptor acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(io.executor());
    acceptor.accept(accepted);
    stream = http::make_tcp_stream(std::move(accepted));
  }
  tcp::socket client;
  http::StreamPtr stream;
};

TEST(TcpByteStream, CompletionsRunOnTheStartingStrand) {
  IoThreads io(4);
  Pair p(io);
  constexpr int kRounds = 200;
  auto strand = asio::make_strand(io.context());
  // Each round: the client sends a byte, the coroutine reads it and answers
  // with a write, checking after every completion that it is on its strand.
  auto rounds = [&]() -> asio::awaitable<int> {
    int off_strand = 0;
    char b = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto n = co_await p.stream->read_some(asio::buffer(&b, 1));
      if (!strand.running_in_this_thread()) ++off_strand;
      if (!n || *n != 1) co_return -1;
      auto [ec, w] =
          co_await asio::async_write(*p.stream, asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
      if (!strand.running_in_this_thread()) ++off_strand;
      if (ec || w != 1) co_return -1;
    }
    co_return off_strand;
  };
  auto done = asio::co_spawn(strand, rounds(), asio::use_future);
  for (int i = 0; i < kRounds; ++i) {
    const char out = static_cast<char>('a' + i % 26);
    asio::write(p.client, asio::buffer(&out, 1));
    char in = 0;
    asio::read(p.client, asio::buffer(&in, 1));
    ASSERT_EQ(in, out);
  }
  EXPECT_EQ(done.get(), 0);
}

TEST(TcpByteStream, ACancelledReadEndsAndTheStreamStaysUsable) {
  using namespace hostdesk::platform::awaitable_operators;
  IoThreads io(2);
  Pair p(io);
  auto strand = asio::make_strand(io.context());
  auto race = [&]() -> asio::awaitable<std::size_t> {
    std::array<char, 8> buf{};
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    // Nothing is sent yet: only the read's cancellation lets the race end.
    auto read = p.stream->read_some(asio::buffer(buf));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(read) || std::move(wait));
    co_return first.index();
  };
  EXPECT_EQ(asio::co_spawn(strand, race(), asio::use_future).get(), 1u);

  asio::write(p.client, asio::buffer("late", 4));
  auto read_all = [&]() -> asio::awaitable<std::string> {
    std::string got;
    std::array<char, 8> buf{};
    while (got.size() < 4) {
      auto n = co_await p.stream->read_some(asio::buffer(buf));
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    co_return got;
  };
  EXPECT_EQ(asio::co_spawn(strand, read_all(), asio::use_future).get(), "late");
}

}  // namespace
}  // namespace hostdesk
