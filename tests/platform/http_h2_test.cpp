// HTTP/2 with prior knowledge through the server toolkit, over loopback: the
// same routers and middleware as HTTP/1.1, many streams per connection,
// body limits and flow control both ways, refusals and graceful stop.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "platform/http/h2_session.h"
#include "platform/ws/socket.h"
#include "support/h2_client.h"
#include "support/http_test_server.h"
#include "support/wait_for.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using test::H2Client;
using test::IoThreads;
using test::LoopbackHttpServer;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
using namespace std::chrono_literals;

// Runs a loopback server with HTTP/2 switched on and drives it with a real client, comparing what
// arrives on each stream with what the handlers were told to send. A test submits requests, pumps
// the client until a condition holds, then looks up replies by the stream id that submit returned.
// The fixture's gate and waiting counter are shared with the /wait and /open handlers, which lets
// a test hold one stream open and know when it is held. Tests of broken input and of early bytes
// skip the client session and write raw bytes instead. Long bodies come from a fixed letter
// pattern, so a lost, repeated or shifted piece shows up in the comparison.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  // Stepping by 7 visits all 26 letters, as 7 and 26 share no factor, and i / 251 shifts the
  // sequence by one more letter every 251 bytes. Index 0 gives 'a', 1 gives 'h', and 251 gives
  // (1757 + 1) % 26 = 16, so 'q' where the plain step would give 'p'.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Both members are shared pointers because the handlers keep their own copies. The gate stays null
// until test_router fills it in, while the counter exists from the start.
struct Fixture {
  std::shared_ptr<Gate> gate;
  std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
};

// Fills in f.gate as a side effect, so a test may touch the gate only after this has run.
http::Router test_router(IoThreads& io, Fixture& f) {
  // This has to come before the routes: /wait and /open copy the pointer when they are registered
  // and would otherwise hold null. The capacity of 16 lets a token sent with no receiver waiting
  // stay in the channel.
  f.gate = std::make_shared<Gate>(io.executor(), 16);
  http::Router r;
  r.get("/inspect", [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string out =
        fmt::format("{} {} path={} query={} version={} peer={} tls={}\n", req.method, req.target, req.path,
                    req.query, req.version, req.meta.peer.address().to_string(), req.meta.tls);
    // Fields are printed in the order the request holds them, so the test's exact comparison also
    // pins their order.
    for (const auto& [k, v] : req.headers.fields()) out += fmt::format("{}: {}\n", k, v);
    co_return http::text(200, out);
  });
  r.get("/item/{n}", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, "item " + std::string(req.param("n")));
  });
  // The limit is inclusive: the cases below expect 1000 bytes to be echoed and 1001 to get a 413.
  r.post("/echo",
         [](http::Request& req) -> asio::awaitable<http::Response> { co_return http::bare(200, req.body); },
         {.body_limit = 1000});
  // Stream mode leaves the reading to the handler, so the upload moves at the pace of this loop
  // rather than being gathered in req.body first.
  r.put("/count",
        [](http::Request& req) -> asio::awaitable<http::Response> {
          std::string buf(10000, '\0');
          std::size_t total = 0;
          std::uint64_t sum = 0;
          while (true) {
            auto n = co_await req.body_stream().read(asio::buffer(buf));
            // An error and the end of the body are told apart here: no value means the read
            // failed, while a value of 0 means the body is complete.
            if (!n) co_return http::text(400, n.error());
            if (*n == 0) break;
            // The cast keeps bytes above 127 positive where char is signed. The sum shows changed
            // or missing bytes, though not swapped ones.
            for (std::size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
            total += *n;
          }
          co_return http::text(200, fmt::format("{} {}", total, sum));
        },
        {.body = http::BodyMode::stream});
  r.get("/stream/{n}", [](http::Request& req) -> asio::awaitable<http::Response> {
    const std::size_t n = std::stoul(std::string(req.param("n")));
    http::Response res;
    res.headers.add("Content-Type", "application/octet-stream");
    res.headers.add("Transfer-Encoding", "chunked");  // must not reach HTTP/2
    // The length is captured by value because the stream function runs after the handler has
    // returned.
    res.stream = [n](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
      const std::string all = pattern_bytes(n);
      // substr clamps the last piece, so a length of 25000 goes out as 10000, 10000 and 5000
      // bytes, and a length of 0 writes nothing.
      for (std::size_t at = 0; at < n; at += 10000) {
        if (auto r = co_await w.write(std::string_view(all).substr(at, 10000)); !r) co_return r;
      }
      co_return Result<void>{};
    };
    co_return res;
  });
  r.get("/wait", [gate = f.gate, waiting = f.waiting](http::Request&) -> asio::awaitable<http::Response> {
    // Counted before the wait, so a test that sees 1 knows the handler has started and has not
    // been answered yet.
    ++*waiting;
    // as_tuple hands back an error as a value instead of throwing, and the result is ignored, so a
    // closed or cancelled channel would also lead to the "opened" answer.
    co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return http::text(200, "opened");
  });
  r.get("/open", [gate = f.gate](http::Request&) -> asio::awaitable<http::Response> {
    // try_send does not suspend: it completes a waiting receive or leaves the token in the
    // channel's buffer.
    gate->try_send(boost::system::error_code{}, 1);
    co_return http::text(200, "open");
  });
  r.get("/endless", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res;
    res.stream = [](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
      // Writes until the server stops; the client's window holds it back.
      while (!w.stopping()) {
        // stopping() is looked at only between writes. A write held back by a closed window
        // therefore has to fail before this loop can end, which the stop test with a short grace
        // period relies on.
        if (auto r = co_await w.write(std::string(1000, 'e')); !r) co_return r;
      }
      co_return Result<void>{};
    };
    co_return res;
  });
  r.get("/closing", [](http::Request&) -> asio::awaitable<http::Response> {
    auto res = http::text(200, "bye");
    // Connection is not allowed in an HTTP/2 response. The test expects the field to be dropped
    // and the close to be announced with GOAWAY.
    res.headers.add("Connection", "close");
    res.close = true;
    co_return res;
  });
  // A takeover needs the whole connection, which other streams share under HTTP/2, so the expected
  // answer is 505 and not the 101 set here.
  r.get("/takeover", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res;
    res.status = 101;
    res.takeover = [](http::Upgraded) -> asio::awaitable<void> { co_return; };
    co_return res;
  });
  r.get("/socket", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return platform::ws::upgrade(req, {},
                                    [](platform::ws::Socket) -> asio::awaitable<void> { co_return; });
  });
  // The mark is added after next returns, so its presence on a reply shows that the answer came
  // back through the middleware. The 405 and 404 replies are expected to carry it too.
  r.use([](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
    auto res = co_await next(req);
    res.headers.add("X-Layer", "seen");
    co_return res;
  });
  return r;
}

http::ServerOptions h2_options() {
  http::ServerOptions o;
  o.http2 = true;
  return o;
}

// Member order matters. The server's initialiser runs test_router, which writes into f_ and uses
// io_, so both must be constructed before it, and they are destroyed after it.
class H2Server : public ::testing::Test {
 protected:
  IoThreads io_{3};
  Fixture f_;
  LoopbackHttpServer server_{io_, test_router(io_, f_), nullptr, h2_options()};
};

TEST_F(H2Server, RequestCarriesItsPartsAndTheConnectionFacts) {
  H2Client c(server_.port());
  // The two cookie fields are sent separately and expected back as one field joined with "; ",
  // since HTTP/2 lets a client split cookies and a handler should see the single HTTP/1.1 form.
  const auto id =
      c.submit("GET", "/inspect?a=1&b=%20", {{"cookie", "x=1"}, {"cookie", "y=2"}, {"x-thing", "v"}});
  ASSERT_TRUE(c.run_until_done());
  const auto& r = c.reply(id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.get("x-layer").value_or(""), "seen");
  EXPECT_EQ(r.headers.get("content-length").value_or(""), std::to_string(r.body.size()));
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  // The target and query keep %20 undecoded, the version prints as 20, and host comes first
  // although the test did not submit it.
  EXPECT_EQ(r.body,
            fmt::format("GET /inspect?a=1&b=%20 path=/inspect query=a=1&b=%20 version=20 peer=127.0.0.1 "
                        "tls=false\nhost: {}\ncookie: x=1; y=2\nx-thing: v\n",
                        host));
}

TEST_F(H2Server, ManyStreamsOnOneConnectionRunAtOnce) {
  H2Client c(server_.port());
  // The first stream only finishes once a later one has run.
  const auto waiting = c.submit("GET", "/wait");
  // Without this wait /open could run first and leave its token in the channel, and the test would
  // pass even if streams ran one after another.
  ASSERT_TRUE(c.run_until([&] { return f_.waiting->load() == 1; }));
  std::vector<std::int32_t> items;
  for (int i = 0; i < 30; ++i) items.push_back(c.submit("GET", fmt::format("/item/{}", i)));
  const auto opener = c.submit("GET", "/open");
  ASSERT_TRUE(c.run_until_done());
  EXPECT_EQ(c.reply(waiting).body, "opened");
  EXPECT_EQ(c.reply(opener).body, "open");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(c.reply(items[i]).body, fmt::format("item {}", i));
  // The limit the client learned from the server's settings must be the constant the server is
  // built with.
  EXPECT_EQ(c.server_max_streams(), http::kH2MaxConcurrentStreams);
  EXPECT_EQ(server_.server().open_connections(), 1u);
}

TEST_F(H2Server, RouterAnswersAsOverHttp1) {
  struct Case {
    const char* method;
    const char* path;
    // nullopt sends a request without a body, which differs from a body of length zero.
    std::optional<std::string> body;
    unsigned status;
    std::string reply;
  };
  const Case cases[] = {
      {"POST", "/echo", "hello", 200, "hello"},
      {"POST", "/echo", std::string(1000, 'x'), 200, std::string(1000, 'x')},
      {"POST", "/echo", std::string(1001, 'x'), 413, std::string(http::kBodyTooLarge)},
      {"POST", "/echo", std::string(300000, 'x'), 413, std::string(http::kBodyTooLarge)},
      {"GET", "/echo", std::nullopt, 405, ""},
      {"GET", "/nowhere", std::nullopt, 404, ""},
      {"HEAD", "/item/1", std::nullopt, 200, ""},
      {"GET", "/takeover", std::nullopt, 505, std::string(http::kUpgradeNeedsHttp1)},
      {"GET", "/socket", std::nullopt, 505, std::string(http::kUpgradeNeedsHttp1)},
  };
  H2Client c(server_.port());
  std::vector<std::int32_t> ids;
  // Everything is submitted before the client runs, so the refusals and the good requests share
  // the connection at the same time. Replies are matched by id, not by order of arrival.
  for (const auto& k : cases) ids.push_back(c.submit(k.method, k.path, {}, k.body));
  ASSERT_TRUE(c.run_until_done());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = c.reply(ids[i]);
    EXPECT_EQ(r.status, cases[i].status) << cases[i].method << " " << cases[i].path;
    EXPECT_EQ(r.body, cases[i].reply) << cases[i].path;
    // A refused takeover is the server's own answer, not the handler's.
    if (cases[i].status != 505) {
      EXPECT_EQ(r.headers.get("x-layer").value_or(""), "seen") << cases[i].path;
    }
  }
  // Index 4 is the GET on /echo, where POST is the one method registered.
  EXPECT_EQ(c.reply(ids[4]).headers.get("allow").value_or(""), "POST");
  // The connection outlives the refusals.
  const auto after = c.submit("GET", "/item/after");
  ASSERT_TRUE(c.run_until_done());
  EXPECT_EQ(c.reply(after).body, "item after");
}

TEST_F(H2Server, LargeBodiesFlowBothWaysWithinTheWindows) {
  // Both are many times the stream and connection windows.
  const std::string upload = pattern_bytes(3 * 1024 * 1024 + 17);
  std::uint64_t sum = 0;
  for (unsigned char ch : upload) sum += ch;
  H2Client c(server_.port());
  // Upload and download are both submitted before the client runs, so data has to move in both
  // directions at once.
  const auto up = c.submit("PUT", "/count", {}, upload);
  const auto down = c.submit("GET", "/stream/2500000");
  ASSERT_TRUE(c.run_until_done());
  EXPECT_EQ(c.reply(up).body, fmt::format("{} {}", upload.size(), sum));
  const auto& d = c.reply(down);
  EXPECT_EQ(d.status, 200u);
  EXPECT_FALSE(d.headers.has("transfer-encoding"));
  // The handler declared no length, so the body's end is marked by the stream closing.
  EXPECT_FALSE(d.headers.has("content-length"));
  // Comparing inside EXPECT_TRUE makes a failure print the received size instead of two bodies of
  // 2.5 million bytes.
  EXPECT_TRUE(d.body == pattern_bytes(2500000)) << d.body.size();
}

TEST_F(H2Server, StreamedResponseWaitsForTheClientsWindow) {
  H2Client::Options o;
  o.window = 16384;
  H2Client c(server_.port(), o);
  // Held before the request goes out, otherwise the client could hand back window space and let
  // more than 16384 bytes through.
  c.hold_window(true);
  const auto big = c.submit("GET", "/stream/200000");
  ASSERT_TRUE(c.run_until([&] { return c.reply(big).body.size() >= 16384; }));
  // Another stream gets through while the first one is held back.
  const auto small = c.submit("GET", "/item/x");
  ASSERT_TRUE(c.run_until([&] { return c.reply(small).closed; }));
  EXPECT_EQ(c.reply(small).body, "item x");
  // Still exactly one window's worth after the other stream has completed, so the server sent
  // nothing beyond what it was granted.
  EXPECT_EQ(c.reply(big).body.size(), 16384u);
  c.hold_window(false);
  ASSERT_TRUE(c.run_until_done());
  // The full comparison shows that the response resumed at byte 16384 with no gap or repeat.
  EXPECT_TRUE(c.reply(big).body == pattern_bytes(200000));
}

TEST_F(H2Server, OversizedHeaderListIs431AndTheConnectionGoesOn) {
  H2Client c(server_.port());
  std::vector<std::pair<std::string, std::string>> fields;
  // Eight values of 9000 bytes make 72000 bytes of header values, which is expected to exceed the
  // server's limit.
  for (int i = 0; i < 8; ++i) fields.emplace_back(fmt::format("x-big-{}", i), std::string(9000, 'a'));
  const auto big = c.submit("GET", "/item/1", fields);
  // Header compression state is shared by the whole connection, so the refused header block must
  // still be decoded in full, or this request's fields could come out wrong.
  const auto ok = c.submit("GET", "/item/2");
  ASSERT_TRUE(c.run_until_done());
  // The 99 is printed on failure when the stream was not reset.
  EXPECT_EQ(c.reply(big).status, 431u) << c.reply(big).reset_code.value_or(99);
  EXPECT_EQ(c.reply(ok).body, "item 2");
}

TEST_F(H2Server, CloseFromAHandlerEndsTheConnectionWithGoaway) {
  H2Client c(server_.port());
  const auto id = c.submit("GET", "/closing");
  ASSERT_TRUE(c.run_until_done());
  EXPECT_EQ(c.reply(id).body, "bye");
  EXPECT_FALSE(c.reply(id).headers.has("connection"));
  ASSERT_TRUE(c.wait_closed());
  ASSERT_TRUE(c.goaway_received());
  // The pair holds the last stream id first and the error code second. An id equal to the
  // request's tells the client that its request was processed.
  EXPECT_EQ(c.goaway()->second, http::kH2NoError);
  EXPECT_EQ(c.goaway()->first, id);
}

TEST_F(H2Server, BrokenInputClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The explicit lengths keep the zero bytes, at which a plain C string would end. A frame header
  // takes 9 bytes, so 13 is a header plus the four bytes "abcd".
  const Case cases[] = {
      // Not a SETTINGS frame after the preface.
      {"GarbageAfterPreface",
       std::string(http::kH2Preface) + "this is not a frame at all, not even close\r\n"},
      // A DATA frame on stream 0 right after SETTINGS.
      {"DataOnStreamZero", std::string(http::kH2Preface) + std::string("\0\0\0\4\0\0\0\0\0", 9) +
                               std::string("\0\0\4\0\1\0\0\0\0abcd", 13)},
      // A frame far longer than the maximum frame size.
      {"OversizedFrame", std::string(http::kH2Preface) + std::string("\0\0\0\4\0\0\0\0\0", 9) +
                             std::string("\xff\xff\xff\1\4\0\0\0\1", 9) + std::string(1000, 'z')},
  };
  for (const auto& k : cases) {
    H2Client::Options o;
    // The client must not open a session of its own, so that the raw bytes are the first thing the
    // server reads.
    o.start_session = false;
    H2Client c(server_.port(), o);
    c.send_raw(k.bytes);
    EXPECT_TRUE(c.wait_closed()) << k.name;
  }
  // Polled because the client can see the close before the server has taken the connection off its
  // count.
  EXPECT_TRUE(test::wait_for([&] { return server_.server().open_connections() == 0; }));
}

TEST_F(H2Server, AlmostThePrefaceIsHttp1) {
  test::RawConnection c(server_.port());
  // The first four bytes match the HTTP/2 preface and the fifth does not, so the bytes already
  // examined must be passed on to the HTTP/1.1 parser. PRI is then just a method the route lacks,
  // hence 405, and the pipelined GET is still answered.
  c.send("PRI /item/7 HTTP/1.1\r\nHost: x\r\n\r\nGET /item/8 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_response();
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(c.read_response().body, "item 8");
}

TEST(H2Preface, Matching) {
  const std::string p(http::kH2Preface);
  // Partial means that more bytes are needed to decide, which is also the answer for no bytes at
  // all. The first byte that differs settles it as no.
  EXPECT_EQ(http::match_h2_preface(""), http::PrefaceMatch::partial);
  EXPECT_EQ(http::match_h2_preface("P"), http::PrefaceMatch::partial);
  EXPECT_EQ(http::match_h2_preface("PRI * HTTP/2.0\r\n"), http::PrefaceMatch::partial);
  EXPECT_EQ(http::match_h2_preface("POST / HTTP/1.1"), http::PrefaceMatch::no);
  EXPECT_EQ(http::match_h2_preface("PRI * HTTP/1.1\r\n\r\n"), http::PrefaceMatch::no);
  EXPECT_EQ(http::match_h2_preface(p), http::PrefaceMatch::full);
  EXPECT_EQ(http::match_h2_preface(p + "\0\0\0\4"), http::PrefaceMatch::full);
}

TEST(H2Off, PrefaceIsHttp1WhenTheServerDoesNotSpeakHttp2) {
  IoThreads io;
  Fixture f;
  // No options are passed, so http2 keeps its default, which this test expects to be off.
  LoopbackHttpServer server(io, test_router(io, f));
  test::RawConnection c(server.port());
  c.send(std::string(http::kH2Preface));
  // HTTP/1.1 reads it as a request (or refuses it) and answers as HTTP/1.1.
  EXPECT_TRUE(c.read_response().head.starts_with("HTTP/1.1 "));
}

TEST(H2Idle, QuietConnectionsAreSentAwayThenClosed) {
  IoThreads io;
  Fixture f;
  http::ServerOptions o = h2_options();
  // Shortened so that both cases end quickly: a connection gone quiet after an answer, and one
  // stuck in the middle of a request head.
  o.head_timeout = 200ms;
  LoopbackHttpServer server(io, test_router(io, f), nullptr, o);
  {
    H2Client c(server.port());
    const auto id = c.submit("GET", "/item/1");
    ASSERT_TRUE(c.run_until_done());
    EXPECT_EQ(c.reply(id).body, "item 1");
    EXPECT_TRUE(c.wait_closed());
    ASSERT_TRUE(c.goaway_received());
    EXPECT_EQ(c.goaway()->first, id);
  }
  {
    // A request head that never ends: HEADERS without END_HEADERS.
    H2Client::Options raw;
    raw.start_session = false;
    H2Client c(server.port(), raw);
    c.send_raw(std::string(http::kH2Preface) + std::string("\0\0\0\4\0\0\0\0\0", 9) +
               std::string("\0\0\1\1\0\0\0\0\1\x82", 10));
    EXPECT_TRUE(c.wait_closed());
  }
}

// ---- Graceful stop ----

TEST_F(H2Server, StopLetsOpenStreamsFinishAfterGoaway) {
  H2Client c(server_.port());
  const auto slow = c.submit("GET", "/wait");
  // The stop must find this stream already in its handler, or the test would not show that open
  // streams are allowed to finish.
  ASSERT_TRUE(c.run_until([&] { return f_.waiting->load() == 1; }));
  // Run on another thread because this one has to keep pumping the client. The future's destructor
  // waits for the task, so the stop cannot outlast the fixture's server even when an assertion
  // returns early.
  auto stopped = std::async(std::launch::async, [&] { server_.stop(10s); });
  ASSERT_TRUE(c.run_until([&] { return c.goaway_received(); }));
  EXPECT_EQ(c.goaway()->first, slow);
  EXPECT_EQ(c.goaway()->second, http::kH2NoError);
  // Opened only after GOAWAY has been seen, so the answer must have been produced during the
  // graceful stop.
  f_.gate->try_send(boost::system::error_code{}, 1);
  ASSERT_TRUE(c.run_until_done());
  EXPECT_EQ(c.reply(slow).body, "opened");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST_F(H2Server, StopEndsEndlessStreamsAndIdleConnections) {
  H2Client::Options o;
  o.window = 16384;
  H2Client busy(server_.port(), o);
  busy.hold_window(true);
  const auto endless = busy.submit("GET", "/endless");
  // A full window guarantees that the handler is stuck in a write, not between two writes where it
  // would notice the stop by itself.
  ASSERT_TRUE(busy.run_until([&] { return busy.reply(endless).body.size() >= 16384; }));
  H2Client idle(server_.port());
  // An answered request: the connection is past its preface and settled.
  idle.submit("GET", "/item/1");
  ASSERT_TRUE(idle.run_until_done());
  // The grace is short because the held stream cannot finish by itself and has to use it up.
  auto stopped = std::async(std::launch::async, [&] { server_.stop(300ms); });
  // The idle connection is told and closed at once.
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_TRUE(idle.goaway_received());
  // The held-back stream is cut once the grace has passed.
  EXPECT_TRUE(busy.wait_closed());
  EXPECT_TRUE(busy.goaway_received());
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server_.server().open_connections(), 0u);
}

}  // namespace
}  // namespace hostdesk
