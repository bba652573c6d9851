// The router and the HTTP/1.1 serving over real loopback sockets.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/url.h"
#include "support/http_test_server.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using test::IoThreads;
using test::LoopbackHttpServer;
using test::raw_request;
using test::RawConnection;

// A handler that answers with its name and its parameters: "name a=1 b=2".
http::Handler echo(std::string name) {
  // The name is copied into the handler, which outlives the argument it was made from.
  return [name](http::Request& req) -> asio::awaitable<http::Response> {
    std::string out = name;
    // Parameters are printed in the order the request holds them, and the tests expect the order
    // of the pattern: item_id before kind.
    for (const auto& [k, v] : req.params) out += fmt::format(" {}={}", k, v);
    co_return http::text(200, out);
  };
}

// Builds a request head without a body for whatever method is given. Host is included because
// HTTP/1.1 requires it.
std::string get(std::string_view target, std::string_view method = "GET") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: t\r\n\r\n", method, target);
}

// Shares just the io threads. Each test moves its own router into a local server, which is
// destroyed before the fixture and so while the threads still exist.
class RouterTest : public ::testing::Test {
 protected:
  IoThreads io_;
};

TEST_F(RouterTest, MatchesMethodsAndPatterns) {
  http::Router r;
  r.get("/corvanith/info", echo("info"));
  r.get("/corvanith/files/{id}", echo("files"));
  r.put("/corvanith/upload/{id}", echo("upload"));
  r.post("/api/invoke/{command}", echo("invoke"));
  r.get("/api/jellyfin-image/{item_id}/{kind}", echo("image"));
  // A {*path} parameter takes the rest of the path across slashes, while {id} stops at the next
  // one.
  r.any("/corvanith/mal/api/{*path}", echo("mal"));
  // With a fallback that takes every method, an unmatched path answers 200 here, so "fallback" in
  // the table means that no route matched.
  r.fallback(echo("fallback"));
  LoopbackHttpServer srv(io_, std::move(r));

  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // Matching happens on the path without its query, and parameters are decoded after the path is
  // split: a%2Fb stays one piece and arrives as a/b. The byte from %ff cannot occur in UTF-8, so
  // that path is rejected with 400 instead of going to the fallback.
  const std::vector<Case> cases = {
      {"GET", "/corvanith/info", 200, "info"},
      {"GET", "/corvanith/info?x=1", 200, "info"},
      {"GET", "/corvanith/files/abc", 200, "files id=abc"},
      {"GET", "/corvanith/files/a%20b", 200, "files id=a b"},
      {"GET", "/corvanith/files/", 200, "fallback"},     // an empty segment is no parameter
      {"GET", "/corvanith/files/a/b", 200, "fallback"},  // one segment only
      {"PUT", "/corvanith/upload/u1", 200, "upload id=u1"},
      {"GET", "/api/jellyfin-image/i9/Primary", 200, "image item_id=i9 kind=Primary"},
      {"DELETE", "/corvanith/mal/api/v2/anime/1", 200, "mal path=v2/anime/1"},
      {"PATCH", "/corvanith/mal/api/a%2Fb", 200, "mal path=a/b"},
      {"GET", "/corvanith/mal/api/", 200, "fallback"},  // the rest must not be empty
      {"GET", "/corvanith/info/", 200, "fallback"},     // no trailing-slash folding
      {"GET", "/Corvanith/info", 200, "fallback"},      // no case folding
      {"GET", "/corvanith/files/%ff", 400, "Invalid URL: the path could not be percent-decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = raw_request(srv.port(), get(c.target, c.method));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(RouterTest, WrongMethodGets405WithAllowAndUnmatchedGets404) {
  http::Router r;
  r.get("/corvanith/info", echo("info"));
  r.post("/api/invoke/{command}", echo("invoke"));
  r.route({"PUT", "DELETE"}, "/multi", echo("multi"));
  LoopbackHttpServer srv(io_, std::move(r));

  struct Case {
    std::string method, target;
    unsigned status;
    std::string allow;
  };
  // A GET route also lists HEAD, since it answers HEAD requests too. The methods keep the order in
  // which the route named them and are joined without spaces.
  const std::vector<Case> cases = {
      {"POST", "/corvanith/info", 405, "GET,HEAD"},
      {"GET", "/api/invoke/get_state", 405, "POST"},
      {"GET", "/multi", 405, "PUT,DELETE"},
      {"GET", "/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = raw_request(srv.port(), get(c.target, c.method));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "");
    // A missing field reads as an empty string, which is how the 404 case checks that no Allow was
    // sent.
    EXPECT_EQ(res.headers.get("Allow").value_or(""), c.allow);
    EXPECT_FALSE(res.headers.has("Content-Type"));
  }
}

TEST_F(RouterTest, MethodRestrictedFallbackAnswers405) {
  http::Router r;
  r.post("/api/invoke/{command}", echo("invoke"));
  // The method list applies to paths without a route, so a POST to one of them becomes a 405
  // naming the fallback's methods rather than a 404.
  r.fallback(echo("page"), {"GET"});
  LoopbackHttpServer srv(io_, std::move(r));
  EXPECT_EQ(raw_request(srv.port(), get("/settings")).body, "page");
  auto res = raw_request(srv.port(), get("/", "POST"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("Allow").value_or(""), "GET,HEAD");
}

TEST_F(RouterTest, HeadOnGetRouteSeesHeadAndGetsNoBody) {
  http::Router r;
  // The handler echoes the method it sees, so the declared length of 4 shows that it ran with HEAD
  // and not with a GET put in its place.
  r.get("/f",
        [](http::Request& req) -> asio::awaitable<http::Response> { co_return http::text(200, req.method); });
  r.get("/sized", [](http::Request&) -> asio::awaitable<http::Response> {
    // A HEAD answer that declares the length of the body it would have.
    http::Response res = http::bare(200);
    // The server must keep this value although the body is empty, and must not replace it with 0.
    res.headers.add("Content-Length", "1000");
    co_return res;
  });
  LoopbackHttpServer srv(io_, std::move(r));
  RawConnection c(srv.port());
  c.send(get("/f", "HEAD"));
  // The reader has to be told that no body follows, or it would wait for the 4 bytes that
  // Content-Length declares.
  auto res = c.read_response(/*head_only=*/true);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Length").value_or(""), "4");  // the length of "HEAD"
  c.send(get("/sized", "HEAD"));
  res = c.read_response(true);
  EXPECT_EQ(res.headers.get("Content-Length").value_or(""), "1000");
  // The connection is still in step: a GET after the HEADs works.
  c.send(get("/f"));
  EXPECT_EQ(c.read_response().body, "GET");
}

TEST_F(RouterTest, MiddlewareRunsInOrderAroundRoutesAndFallback) {
  // The log and its mutex are shared pointers because copies of the layers live in the router and
  // run on io threads.
  auto order = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto layer = [order, mu](std::string name) -> http::Middleware {
    return [order, mu, name](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
      {
        // The inner scope releases the lock before next is awaited. Held across the await, it
        // would block the inner layer on the same mutex, and the coroutine might resume on a
        // thread that does not own it.
        std::lock_guard l(*mu);
        order->push_back(name + ">");
      }
      // Answers without calling next, so nothing further in runs. No leaving mark is logged
      // either, which is why the last check expects the single entry "outer>".
      if (req.headers.has("X-Stop-At") && req.headers.get("X-Stop-At") == name) co_return http::bare(403);
      http::Response res = co_await next(req);
      // Added on the way out, so the inner layer writes its field first and the response lists
      // inner before outer.
      res.headers.add("X-Layer", name);
      std::lock_guard l(*mu);
      order->push_back("<" + name);
      co_return res;
    };
  };
  http::Router r;
  r.get("/a", echo("a"));
  r.fallback(echo("fb"));
  // The layer registered first is the outermost one.
  r.use(layer("outer")).use(layer("inner"));
  LoopbackHttpServer srv(io_, std::move(r));

  auto res = raw_request(srv.port(), get("/a"));
  EXPECT_EQ(res.body, "a");
  EXPECT_EQ(res.headers.get_all("X-Layer"), (std::vector<std::string_view>{"inner", "outer"}));
  EXPECT_EQ(*order, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));

  order->clear();
  res = raw_request(srv.port(), get("/elsewhere"));
  EXPECT_EQ(res.body, "fb");
  // Two entering and two leaving marks: the layers wrap the fallback just as they wrap a route.
  EXPECT_EQ(order->size(), 4u);

  // A layer that answers itself: the inner layer and the route never run.
  order->clear();
  res = raw_request(srv.port(), "GET /a HTTP/1.1\r\nHost: t\r\nX-Stop-At: outer\r\n\r\n");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(*order, (std::vector<std::string>{"outer>"}));
}

TEST_F(RouterTest, BufferedBodyLimit) {
  // Reports how many bytes reached the handler, so a truncated body would show up as a smaller
  // number.
  auto size_of_body = [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, std::to_string(req.body.size()));
  };
  http::Router r;
  r.post("/small", size_of_body, {.body_limit = 10});
  r.post("/default", size_of_body);
  LoopbackHttpServer srv(io_, std::move(r));

  auto post = [](std::string_view path, const std::string& body) {
    // Declares the length up front, so a body that is too long can be refused from the head alone.
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", path, body.size(),
                       body);
  };
  auto chunked = [](std::string_view path, const std::string& body) {
    // Sends the body as one chunk with its size in hex, so 11 bytes are announced as "b". No total
    // is declared, and the server has to count.
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", path,
        body.size(), body);
  };
  struct Case {
    std::string name, request;
    unsigned status;
    std::string body;
  };
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  // The limit itself is accepted and one byte more is refused, whether the length was declared or
  // counted. Without a route limit the default of 2 * 1024 * 1024 = 2097152 bytes applies.
  const std::vector<Case> cases = {
      {"at the limit", post("/small", std::string(10, 'x')), 200, "10"},
      {"one past, declared", post("/small", std::string(11, 'x')), 413, too_large},
      {"one past, chunked", chunked("/small", std::string(11, 'x')), 413, too_large},
      {"chunked within", chunked("/small", "abc"), 200, "3"},
      {"default limit 2 MiB", post("/default", std::string(2 * 1024 * 1024, 'x')), 200, "2097152"},
      {"past the default", post("/default", std::string(2 * 1024 * 1024 + 1, 'x')), 413, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = raw_request(srv.port(), c.request);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.status == 413) {
      EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, DefaultBodyLimitCanBeSwitchedOff) {
  http::Router r;
  r.post("/x", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, std::to_string(req.body.size()));
  });
  r.default_body_limit(std::nullopt);
  LoopbackHttpServer srv(io_, std::move(r));
  // 3 MiB lies past the default limit of 2 MiB, so the request succeeds only if switching the
  // limit off took effect.
  const std::string body(3 * 1024 * 1024, 'y');
  auto res = raw_request(
      srv.port(),
      fmt::format("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  EXPECT_EQ(res.body, std::to_string(body.size()));
}

// A route that reads no body skips what it was sent, within a bound: the
// handler sees no body, the connection goes on, and past the bound (declared
// or counted) the answer is the toolkit's 413.
TEST_F(RouterTest, RoutesThatReadNoBodySkipIt) {
  http::Router r;
  auto size = [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, std::to_string(req.body.size()));
  };
  r.get("/skip", size);
  // The route's own limit takes the place of the general bound on skipped bytes, so 11 bytes are
  // already too many here.
  r.get("/tight", size, {.body_limit = 10});
  r.post("/read", size, {.body = http::BodyMode::buffered});
  // Set after the routes were added and still expected to apply to /skip and /tight, which name no
  // mode. /read names its own and keeps it.
  r.default_body_mode(http::BodyMode::discard);
  LoopbackHttpServer srv(io_, std::move(r));

  auto with_length = [](std::string_view method, std::string_view path, std::size_t n) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", method, path, n,
                       std::string(n, 'x'));
  };
  auto chunked = [](std::string_view path, std::size_t n) {
    std::string out = fmt::format("GET {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", path);
    // Cuts the body into chunks of at most 5000 bytes, so 12000 would become 5000, 5000 and 2000.
    // A body of several chunks makes the server add up their sizes rather than judge each one
    // alone.
    for (std::size_t left = n; left > 0;) {
      const std::size_t piece = std::min<std::size_t>(left, 5000);
      out += fmt::format("{:x}\r\n{}\r\n", piece, std::string(piece, 'c'));
      left -= piece;
    }
    return out + "0\r\n\r\n";
  };
  const std::string too_large(http::kBodyTooLarge);
  struct Case {
    std::string name, request;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"skipped, declared", with_length("GET", "/skip", 1000), 200, "0"},
      {"skipped, chunked", chunked("/skip", 1000), 200, "0"},
      {"at the bound", with_length("GET", "/skip", http::kDiscardBodyLimit), 200, "0"},
      {"one past, declared", with_length("GET", "/skip", http::kDiscardBodyLimit + 1), 413, too_large},
      {"one past, chunked", chunked("/skip", http::kDiscardBodyLimit + 1), 413, too_large},
      {"the route's own bound", with_length("GET", "/tight", 11), 413, too_large},
      {"a route that reads keeps reading", with_length("POST", "/read", 1000), 200, "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own connection, so a refusal cannot disturb the next case.
    RawConnection conn(srv.port());
    conn.send(c.request);
    auto res = conn.read_response();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // After a 200 the skipped bytes must be gone from the connection, or they would be read as the
    // start of the next request. Nothing is asked of the connection after a 413.
    if (c.status == 200) {
      conn.send(get("/skip"));
      EXPECT_EQ(conn.read_response().body, "0") << "the next request on the connection";
    }
  }
}

// The client's declared length sizes no allocation past the limit: with the
// limit off, a length of 10^12 is read as far as it goes (here to an early
// end) instead of failing the handler.
TEST_F(RouterTest, DeclaredLengthSizesNoMemory) {
  http::Router r;
  r.post("/x", [](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, std::to_string(req.body.size()));
  });
  r.default_body_limit(std::nullopt);
  LoopbackHttpServer srv(io_, std::move(r));
  RawConnection c(srv.port());
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000\r\n\r\n" + std::string(100, 'x'));
  // Closes just the sending side: the server sees the input end after 100 bytes, and the client
  // can still read the answer.
  c.shutdown_send();
  auto res = c.read_response();
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body, std::string(http::kBodyUnreadablePrefix) + "early eof");
}

// A handler's Content-Length field goes out where the handler put it, with
// the length of what is sent; without one it follows the other fields.
TEST_F(RouterTest, ContentLengthStaysWhereTheHandlerPutIt) {
  // Makes the same 206 answer in two forms, so that the streamed and the whole body can be held to
  // one field order.
  auto ranged = [](bool streamed) {
    return [streamed](http::Request&) -> asio::awaitable<http::Response> {
      http::Response res = http::bare(206);
      res.headers.set("Accept-Ranges", "bytes");
      res.headers.set("Content-Type", "video/x-matroska");
      // Placed in the middle on purpose, so that a server which removed it and appended its own
      // would change the order. The value fits the range: bytes 2 to 9 are 9 - 2 + 1 = 8 bytes.
      res.headers.set("Content-Length", "8");
      res.headers.set("Cache-Control", "no-store");
      res.headers.set("Content-Range", "bytes 2-9/100");
      if (!streamed) {
        res.body = "abcdefgh";
        co_return res;
      }
      // A stream has no size to measure, so its length is declared here as well. The whole body
      // above is measured directly.
      res.content_length = 8;
      res.stream = [](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
        co_return co_await w.write("abcdefgh");
      };
      co_return res;
    };
  };
  http::Router r;
  r.get("/streamed", ranged(true));
  r.get("/whole", ranged(false));
  r.get("/plain", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res = http::bare(200, "abc");
    res.headers.add("Content-Type", "text/plain");
    res.headers.add("Cache-Control", "no-store");
    co_return res;
  });
  LoopbackHttpServer srv(io_, std::move(r));

  auto names = [](const test::RawResponse& res) {
    std::vector<std::string> out;
    for (const auto& [k, v] : res.headers.fields()) out.push_back(k);
    return out;
  };
  const std::vector<std::string> ranged_order = {"Accept-Ranges", "Content-Type", "Content-Length",
                                                 "Cache-Control", "Content-Range"};
  for (const std::string path : {"/streamed", "/whole"}) {
    // HEAD has to give the same fields in the same order as GET, without the body.
    for (const bool head : {false, true}) {
      SCOPED_TRACE(path + (head ? " HEAD" : " GET"));
      RawConnection c(srv.port());
      c.send(get(path, head ? "HEAD" : "GET"));
      auto res = c.read_response(head);
      EXPECT_EQ(names(res), ranged_order) << res.head;
      // get_all would show a second Content-Length if the server added one beside the handler's.
      EXPECT_EQ(res.headers.get_all("Content-Length"), std::vector<std::string_view>{"8"});
      if (!head) {
        EXPECT_EQ(res.body, "abcdefgh");
      }
    }
  }
  auto plain = raw_request(srv.port(), get("/plain"));
  // The handler set no length here, so the server's own comes after the handler's fields.
  EXPECT_EQ(names(plain), (std::vector<std::string>{"Content-Type", "Cache-Control", "Content-Length"}));
  EXPECT_EQ(plain.body, "abc");
}

TEST_F(RouterTest, StreamedBodiesBothWays) {
  http::Router r;
  // Reads the body in pieces and answers with a streamed, chunked echo of
  // its length in every piece, then the total.
  r.put("/up",
        [](http::Request& req) -> asio::awaitable<http::Response> {
          std::uint64_t total = 0;
          std::array<char, 4096> buf;
          while (true) {
            auto n = co_await req.body_stream().read(asio::buffer(buf));
            // A failed read becomes a 400 with the reader's message, while a count of 0 is the
            // normal end of the body.
            if (!n) co_return http::text(400, n.error());
            if (*n == 0) break;
            total += *n;
          }
          http::Response res;
          // The total is copied into the stream function, which runs once the handler's own
          // variables are gone. As no length is set on the response, it goes out chunked.
          res.stream = [total](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
            for (int i = 0; i < 3; ++i) {
              if (auto ok = co_await w.write("part;"); !ok) co_return ok;
            }
            co_return co_await w.write(std::to_string(total));
          };
          co_return res;
        },
        {.body = http::BodyMode::stream});
  // A streamed answer of declared length (a file) is sent without chunking.
  r.get("/file", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res;
    // Must equal what the two writes add up to, 4 + 4 bytes, because without chunking the client
    // finds the end of the body by this number.
    res.content_length = 8;
    res.stream = [](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
      co_await w.write("abcd");
      co_return co_await w.write("efgh");
    };
    co_return res;
  });
  LoopbackHttpServer srv(io_, std::move(r));

  // The extra 17 bytes keep the size from being a multiple of the 4096-byte buffer, so the handler
  // has to cope with a partly filled read.
  const std::string body(1024 * 1024 + 17, 'z');
  RawConnection c(srv.port());
  c.send(fmt::format("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  auto res = c.read_response();
  EXPECT_EQ(res.headers.get("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(res.body, "part;part;part;" + std::to_string(body.size()));
  // Sent on the same connection, so it also shows that the upload was consumed to its last byte
  // and the chunked answer ended properly.
  c.send(get("/file"));
  res = c.read_response();
  EXPECT_EQ(res.headers.get("Content-Length").value_or(""), "8");
  EXPECT_FALSE(res.headers.has("Transfer-Encoding"));
  EXPECT_EQ(res.body, "abcdefgh");
}

TEST_F(RouterTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  http::Router r;
  r.post("/x",
         [](http::Request& req) -> asio::awaitable<http::Response> { co_return http::text(200, req.body); });
  LoopbackHttpServer srv(io_, std::move(r));
  RawConnection c(srv.port());
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The client holds back the body until the interim answer arrives. A server that waited for the
  // body first would leave both sides waiting. The text stays available to the next read, which
  // parses it as a response with status 100.
  EXPECT_NE(c.read_until("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  auto interim = c.read_response();
  EXPECT_EQ(interim.status, 100);
  c.send("hello");
  EXPECT_EQ(c.read_response().body, "hello");
}

TEST_F(RouterTest, KeepAlivePipeliningAndUnreadBodies) {
  http::Router r;
  r.get("/a", echo("a"));
  // Ignores its body: the server must skip it to find the next request.
  r.post("/ignore", echo("ignored"), {.body = http::BodyMode::stream});
  LoopbackHttpServer srv(io_, std::move(r));
  RawConnection c(srv.port());
  // Three requests in one send. If the 6 unread body bytes were left in place, "abcdef" would
  // become the beginning of the last request line.
  c.send(get("/a") + "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabcdef" + get("/a"));
  EXPECT_EQ(c.read_response().body, "a");
  EXPECT_EQ(c.read_response().body, "ignored");
  EXPECT_EQ(c.read_response().body, "a");
  // HTTP/1.0 without keep-alive: answered, then closed.
  c.send("GET /a HTTP/1.0\r\n\r\n");
  auto res = c.read_response();
  // HTTP/1.0 closes by default, and the server is expected to say so before it does.
  EXPECT_EQ(res.headers.get("Connection").value_or(""), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(RouterTest, MalformedAndOversizedHeads) {
  http::Router r;
  r.get("/a", echo("a"));
  http::ServerOptions o;
  // Lowered so that a single field of 2000 bytes is enough to pass the limit. That gives 431,
  // while a head that does not parse gives 400.
  o.header_limit = 1024;
  LoopbackHttpServer srv(io_, std::move(r), nullptr, o);
  EXPECT_EQ(
      raw_request(srv.port(), "GET /a HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n")
          .status,
      431);
  EXPECT_EQ(raw_request(srv.port(), "NOT A REQUEST\r\n\r\n").status, 400);
}

TEST_F(RouterTest, HeaderValuesThatCannotGoOnTheWireGive500) {
  http::Router r;
  r.get("/a", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res = http::bare(200, "img");
    // The line break would end this field and start a Set-Cookie field of its own if it were
    // written out as it is. The whole response is replaced by a 500 instead of being sent with a
    // shortened value.
    res.headers.add("Content-Type", "image/png\r\nSet-Cookie: x=1");
    co_return res;
  });
  LoopbackHttpServer srv(io_, std::move(r));
  auto res = raw_request(srv.port(), get("/a"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "failed to parse header value");
  EXPECT_FALSE(res.headers.has("Set-Cookie"));
}

TEST_F(RouterTest, ConnMetaAndQueryReachTheHandler) {
  http::Router r;
  r.get("/auth", [](http::Request& req) -> asio::awaitable<http::Response> {
    // The field is asked for with true, and its absence is an error. Fields not asked for, such as
    // other and x, are ignored.
    auto q = http::read_query(req.query, {{"token", true}});
    if (!q) co_return http::query_rejection(q.error());
    co_return http::text(
        200, fmt::format("{} {} {}", q->at("token"), req.meta.peer.address().to_string(), req.meta.tls));
  });
  LoopbackHttpServer srv(io_, std::move(r));
  // A plus stands for a space and %2B for a real plus, so a%2Bb+c decodes to "a+b c". Swapping the
  // order of the two steps would turn both into spaces.
  auto ok = raw_request(srv.port(), get("/auth?token=a%2Bb+c&other=1"));
  EXPECT_EQ(ok.body, "a+b c 127.0.0.1 false");
  auto missing = raw_request(srv.port(), get("/auth?x=1"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `token`");
  // A repeated field is refused instead of letting the first or last value win.
  auto twice = raw_request(srv.port(), get("/auth?token=1&token=2"));
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `token`");
}

TEST_F(RouterTest, TakeoverGetsTheRawStreamAfterThe101) {
  http::Router r;
  r.get("/tunnel", [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response res = http::bare(101);
    res.headers.add("Connection", "Upgrade");
    res.headers.add("Upgrade", "echo");
    // Echoes until the peer ends its input or a read or write fails. Returning ends the takeover.
    res.takeover = [](http::Upgraded up) -> asio::awaitable<void> {
      std::array<char, 256> buf;
      while (true) {
        auto n = co_await up.stream->read_some(asio::buffer(buf));
        if (!n || *n == 0) break;
        if (!co_await up.stream->write_all(asio::buffer(buf.data(), *n))) break;
      }
    };
    co_return res;
  });
  LoopbackHttpServer srv(io_, std::move(r));
  RawConnection c(srv.port());
  // Bytes sent right behind the request head reach the takeover too.
  c.send("GET /tunnel HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly;");
  auto res = c.read_response();
  EXPECT_EQ(res.status, 101);
  EXPECT_FALSE(res.headers.has("Content-Length"));
  c.send("late");
  // Waits for both words joined, so the early bytes must have come through once and ahead of the
  // late ones.
  EXPECT_EQ(c.read_until("early;late"), "early;late");
}

TEST_F(RouterTest, AThrowingHandlerGets500AndTheConnectionGoesOn) {
  // With middleware the exception passes the layers by (they add nothing to
  // the 500); without, the route's own frame catches it.
  for (const bool with_layer : {false, true}) {
    SCOPED_TRACE(with_layer ? "with middleware" : "without middleware");
    http::Router r;
    r.get("/boom", [](http::Request&) -> asio::awaitable<http::Response> {
      throw std::runtime_error("handler broke");
      // Not reached, but the co_return makes this lambda a coroutine, so the exception is raised
      // when the handler is awaited and not while it is being called.
      co_return http::bare(200);
    });
    r.get("/a", echo("a"));
    if (with_layer) {
      r.use([](http::Request& req, const http::Next& next) -> asio::awaitable<http::Response> {
        // The exception leaves through this await, so the line that adds the field is skipped and
        // the 500 carries no X-Layer.
        http::Response res = co_await next(req);
        res.headers.add("X-Layer", "seen");
        co_return res;
      });
    }
    LoopbackHttpServer srv(io_, std::move(r));
    RawConnection c(srv.port());
    c.send(get("/boom"));
    auto res = c.read_response();
    EXPECT_EQ(res.status, 500);
    EXPECT_FALSE(res.headers.has("X-Layer"));
    c.send(get("/a"));
    res = c.read_response();
    EXPECT_EQ(res.body, "a");
    // The second request shows that the layer is really installed, so its absence from the 500 was
    // not due to a missing layer.
    EXPECT_EQ(res.headers.has("X-Layer"), with_layer);
  }
}

TEST_F(RouterTest, LargeAndSmallRequestHeadsTakeTurnsOnOneConnection) {
  // Each request head is parsed in memory the connection reuses: heads far
  // larger than that room and small ones after them must all arrive whole.
  http::Router r;
  r.route({"PATCH"}, "/heads/{n}", [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string out = std::string(req.param("n")) + " " + req.query;
    // Reports each fill field as its index, its length and its first letter. The prefix X-Fill-
    // has 7 characters, so substr(7) leaves the index, and ten times 'a' in X-Fill-0 prints as "
    // 0:10a".
    for (const auto& [k, v] : req.headers.fields())
      if (k.starts_with("X-Fill-")) out += fmt::format(" {}:{}{}", k.substr(7), v.size(), v.substr(0, 1));
    co_return http::text(200, out);
  });
  LoopbackHttpServer srv(io_, std::move(r));
  RawConnection c(srv.port());
  // Field i is filled with the letter 'a' + i, so a value that landed in the wrong field or was
  // left over from an earlier head would show.
  auto head = [](int n, int fields, std::size_t size) {
    std::string h = fmt::format("PATCH /heads/{}?q={} HTTP/1.1\r\nHost: t\r\n", n, n);
    for (int i = 0; i < fields; ++i)
      h += fmt::format("X-Fill-{}: {}\r\n", i, std::string(size, static_cast<char>('a' + i)));
    return h + "\r\n";
  };
  // Builds the answer the handler should give: n = 0 with one field of 10 bytes gives "0 q=0
  // 0:10a".
  auto expected = [](int n, int fields, std::size_t size) {
    std::string e = fmt::format("{} q={}", n, n);
    for (int i = 0; i < fields; ++i) e += fmt::format(" {}:{}{}", i, size, static_cast<char>('a' + i));
    return e;
  };
  struct Case {
    int fields;
    std::size_t size;
  };
  // Large and small heads alternate, with 12 * 2000 = 24000 bytes of values followed by a head
  // without fill fields, so leftovers of a large head would show in the small one after it.
  const Case cases[] = {{1, 10}, {12, 2000}, {0, 0}, {3, 5000}, {2, 3}};
  // One at a time, then all pipelined in one send.
  int n = 0;
  for (const auto& k : cases) {
    c.send(head(n, k.fields, k.size));
    EXPECT_EQ(c.read_response().body, expected(n, k.fields, k.size));
    ++n;
  }
  std::string all;
  // The numbering runs on from the first round, so these heads are 5 to 9 and cannot be mistaken
  // for earlier answers.
  for (const auto& k : cases) all += head(n++, k.fields, k.size);
  c.send(all);
  // Takes n back from 10 to 5, as the pipelined answers must be read in the order their requests
  // were sent.
  n -= static_cast<int>(std::size(cases));
  for (const auto& k : cases) {
    EXPECT_EQ(c.read_response().body, expected(n, k.fields, k.size));
    ++n;
  }
}

}  // namespace
}  // namespace hostdesk
