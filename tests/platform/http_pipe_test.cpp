// The in-memory byte pipe: bounded directions, the end of input, breakage.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/pipe.h"
#include "support/http_test_server.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;

// Reads everything until the end of input.
asio::awaitable<std::string> read_all(http::StreamPtr s) {
  std::string out;
  std::array<char, 1000> buf;
  while (true) {
    auto n = co_await s->read_some(asio::buffer(buf));
    // A read error ends the loop just as the end of input does, and the caller gets what had
    // arrived by then without learning which it was.
    if (!n || *n == 0) co_return out;
    out.append(buf.data(), *n);
  }
}

TEST(BytePipe, AWriterWaitsForRoomAndTheReaderGetsEverythingThenTheEnd) {
  test::IoThreads io;
  auto [a, b] = http::make_pipe(io.executor(), 16384);
  // The payload is about three times the buffer of 16384 bytes, so at least 33616 bytes have to
  // wait for the reader.
  const std::string payload(50000, 'p');
  // Atomic because the writer sets it on an io thread while the test thread reads it.
  std::atomic<bool> written{false};
  auto writer = asio::co_spawn(
      asio::make_strand(io.context()),
      [&, a = a]() -> asio::awaitable<void> {
        auto ok = co_await a->write_all(asio::buffer(payload));
        written = ok.has_value();
        a->shutdown_send();
      },
      asio::use_future);
  // Nobody reads yet: the write cannot finish past the bounded buffer.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(written);
  // read_all returns because the writer calls shutdown_send after its last byte; without that call
  // it would keep waiting.
  EXPECT_EQ(io.run(read_all(b)), payload);
  writer.get();
  EXPECT_TRUE(written);
}

TEST(BytePipe, BothDirectionsAreIndependent) {
  test::IoThreads io;
  auto [a, b] = http::make_pipe(io.executor(), 64);
  // The coroutine uses captures stored in the temporary lambda, which lives until the end of this
  // statement. That is long enough because run returns the finished result.
  auto result = io.run([a = a, b = b]() -> asio::awaitable<std::string> {
    // Both messages fit in the 64 bytes of room, so one coroutine can write them before anything
    // is read.
    co_await a->write_all(asio::buffer(std::string("to b")));
    co_await b->write_all(asio::buffer(std::string("to a")));
    std::array<char, 16> buf;
    auto n1 = co_await b->read_some(asio::buffer(buf));
    std::string got(buf.data(), *n1);
    auto n2 = co_await a->read_some(asio::buffer(buf));
    co_return got + "|" + std::string(buf.data(), *n2);
  }());
  EXPECT_EQ(result, "to b|to a");
}

TEST(BytePipe, ClosingOneEndEndsTheOthersInputAndBreaksItsWrites) {
  test::IoThreads io;
  auto [a, b] = http::make_pipe(io.executor(), 64);
  auto result = io.run([a = a, b = b]() -> asio::awaitable<std::string> {
    // Ten bytes fit in the buffer, so this write completes with no reader and the close finds them
    // still unread.
    co_await a->write_all(asio::buffer(std::string("last words")));
    a->close();
    std::string out = co_await read_all(b);  // what was buffered, then the end
    auto w = co_await b->write_all(asio::buffer(std::string("anyone?")));
    co_return out + "|" + (w ? "written" : "refused");
  }());
  EXPECT_EQ(result, "last words|refused");
}

}  // namespace
}  // namespace hostdesk
