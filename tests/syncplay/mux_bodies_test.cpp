// Request bodies on the shared port: a route that reads none neither keeps
// nor waits for one. A gibibyte offered to each GET route, with a length and
// chunked, over HTTP/1.1 and HTTP/2, is refused early and leaves the
// process's peak memory where it was.

#include <fmt/format.h>

#include <cstdio>

#include "logging/app_log.h"
#include "mux_fixture.h"
#include "platform/http/message.h"
#include "relay/relay_routes.h"
#include "support/h2_client.h"
#include "support/memory.h"

namespace hostdesk::syncplay::test_mux {
namespace {

namespace http = platform::http;
using test::H2Client;

constexpr std::uint64_t kGiB = 1ull << 30;
// What a refused body may still take off the wire: socket buffers, the
// server's skip after an answer, its linger before the close.
constexpr std::uint64_t kSentBound = 64ull << 20;
// Peak memory growth allowed over a whole case table.
constexpr long kGrowthBoundKib = 32 * 1024;

struct Route {
  const char* name;
  std::string path;
  std::string headers;  // extra header lines
};

std::vector<Route> get_routes() {
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  return {
      {"info", "/corvanith/info", ""},
      {"websocket", "/corvanith/ws", upgrade},
      {"voice", "/corvanith/voice", upgrade},
      {"relay download", "/corvanith/files/abc", ""},
  };
}

std::size_t error_lines() {
  std::size_t n = 0;
  for (const auto& e : logging::app_log().snapshot()) n += e.level == log::Level::error ? 1 : 0;
  return n;
}

class MuxBodies : public MuxServer {
 protected:
  void start_with_relay_routes() {
    start([](mux::MuxOptions& m) {
      // No relay in this process: its routes answer 404, but they are
      // mounted as the program mounts them.
      m.mount_relay = [ex = m.executor](http::Router& r, const mux::StatePtr& state) {
        relay::http::mount_routes(r, nullptr, state->room_server, ex);
      };
    });
  }
};

TEST_F(MuxBodies, GibibyteToEachGetRouteIsRefusedWithFlatMemory) {
  if (!test::kMemoryFiguresMeanSomething) GTEST_SKIP() << "peak RSS is not meaningful under ASan";
  start_with_relay_routes();
  const long before = test::peak_rss_kib();
  for (const auto& route : get_routes()) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", route.name, chunked ? "chunked" : "with a length"));
      test::RawConnection c(port(), 20s);
      c.send(fmt::format(
          "GET {} HTTP/1.1\r\nHost: {}\r\n{}{}\r\n", route.path, host(), route.headers,
          chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", kGiB)));
      const auto sent = c.send_body_until_answered(kGiB, chunked);
      EXPECT_LT(sent, kSentBound) << "the server kept reading a body nothing reads";
      auto r = c.read_response();
      EXPECT_EQ(r.status, 413u);
      EXPECT_EQ(r.body, http::kBodyTooLarge);
    }
  }
  const long after = test::peak_rss_kib();
  std::printf("peak RSS before %ld KiB, after 1 GiB offered to each GET route %ld KiB\n", before, after);
  EXPECT_LT(after - before, kGrowthBoundKib) << "memory grew with the bodies";
}

TEST_F(MuxBodies, SmallBodiesAreSkippedAndTheConnectionGoesOn) {
  start_with_relay_routes();
  test::RawConnection c(port());
  const std::string body(1000, 'b');
  c.send(fmt::format("GET /corvanith/info HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n{}", host(),
                     body.size(), body));
  EXPECT_EQ(c.read_response().status, 200u);
  c.send(
      fmt::format("GET /corvanith/files/abc HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "{:x}\r\n{}\r\n0\r\n\r\n",
                  host(), body.size(), body));
  EXPECT_EQ(c.read_response().status, 404u) << "no relay here: the route answers, the body skipped";
  c.send(fmt::format("GET /corvanith/info HTTP/1.1\r\nHost: {}\r\n\r\n", host()));
  EXPECT_EQ(c.read_response().status, 200u);
}

// A declared length far past anything the process could hold is answered
// at once, and is no failure of the server.
TEST_F(MuxBodies, HugeDeclaredLengthIs413WithoutAnErrorLine) {
  start_with_relay_routes();
  const std::size_t errors = error_lines();
  const std::string huge = "1000000000000";
  for (const auto& route : get_routes()) {
    SCOPED_TRACE(route.name);
    test::RawConnection c(port());
    c.send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n\r\nabc", route.path, host(),
                       route.headers, huge));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, http::kBodyTooLarge);
  }
  H2Client h2(port());
  // The body matches its declared length (HTTP/2 checks that), as far as
  // the server's window lets it go.
  const auto id =
      h2.submit_generated("GET", "/corvanith/info", {{"content-length", huge}}, 1'000'000'000'000);
  ASSERT_TRUE(h2.run_until_done());
  EXPECT_EQ(h2.reply(id).status, 413u);
  EXPECT_EQ(error_lines(), errors);
}

TEST_F(MuxBodies, Http2GibibyteIsRefusedWithFlatMemory) {
  if (!test::kMemoryFiguresMeanSomething) GTEST_SKIP() << "peak RSS is not meaningful under ASan";
  start_with_relay_routes();
  const long before = test::peak_rss_kib();
  for (const char* path : {"/corvanith/info", "/corvanith/files/abc"}) {
    for (const bool declared : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", path, declared ? "with a length" : "without one"));
      H2Client h2(port(), {.timeout = 20s});
      std::vector<std::pair<std::string, std::string>> headers;
      if (declared) headers.emplace_back("content-length", std::to_string(kGiB));
      const auto id = h2.submit_generated("GET", path, std::move(headers), kGiB);
      ASSERT_TRUE(h2.run_until_done());
      EXPECT_EQ(h2.reply(id).status, 413u);
      EXPECT_EQ(h2.reply(id).body, http::kBodyTooLarge);
      EXPECT_LT(h2.body_sent(id), kSentBound);
    }
  }
  const long after = test::peak_rss_kib();
  std::printf("peak RSS before %ld KiB, after 1 GiB offered over HTTP/2 %ld KiB\n", before, after);
  EXPECT_LT(after - before, kGrowthBoundKib) << "memory grew with the bodies";
}

}  // namespace
}  // namespace hostdesk::syncplay::test_mux
