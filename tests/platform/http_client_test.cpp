// The libcurl client against loopback servers, over TLS with a CA made at
// test time.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/client.h"
#include "platform/tls/context.h"
#include "support/fd_report.h"
#include "support/http_test_server.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/test_ca.h"

namespace hostdesk {
namespace {

namespace http = platform::http;
namespace tls = platform::tls;
namespace asio = boost::asio;
using test::IoThreads;
using test::LoopbackHttpServer;

// Must stay a multiple of kPiece, because big() sends whole pieces: 1,048,576 / 65,536 = 16
// writes. Otherwise the body would run past its announced length.
constexpr std::size_t kBigSize = 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

// Answers "METHOD target|content-type|user-agent|x-custom|body".
asio::awaitable<http::Response> echo(http::Request& req) {
  // A dash marks a header that did not arrive, so the expected strings can tell that from a header
  // with a value. The request body comes last and is copied unchanged.
  co_return http::text(200, fmt::format("{} {}|{}|{}|{}|{}", req.method, req.target,
                                        req.headers.get("Content-Type").value_or("-"),
                                        req.headers.get("User-Agent").value_or("-"),
                                        req.headers.get("X-Custom").value_or("-"), req.body));
}

// Builds the one-megabyte answer with or without a declared length. Without it the client cannot
// know the size in advance, which is what the unannounced case of the download test needs.
http::Response big(bool announce) {
  http::Response res;
  if (announce) res.content_length = kBigSize;
  // The writer callback runs after big() has returned, so it captures nothing and keeps the piece
  // in its own coroutine frame across the awaits.
  res.stream = [](http::BodyWriter& w) -> asio::awaitable<Result<void>> {
    const std::string piece(kPiece, 'b');
    for (std::size_t sent = 0; sent < kBigSize; sent += kPiece) {
      // A client that stops early, as in the cap and cancel tests, makes a write fail; returning
      // that result ends the loop instead of producing the rest.
      if (auto ok = co_await w.write(piece); !ok) co_return ok;
    }
    co_return Result<void>{};
  };
  return res;
}

http::Router service_router() {
  http::Router r;
  r.any("/echo", echo);
  r.get("/slow", [](http::Request&) -> asio::awaitable<http::Response> {
    // One second lies between the two time limits of the time-out test, 300 ms and 10 s. With
    // as_tuple a cancelled wait gives an error value and throws nothing.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return http::text(200, "late");
  });
  r.get("/big", [](http::Request&) -> asio::awaitable<http::Response> { co_return big(true); });
  r.get("/big-chunked", [](http::Request&) -> asio::awaitable<http::Response> { co_return big(false); });
  r.get("/missing",
        [](http::Request&) -> asio::awaitable<http::Response> { co_return http::text(404, "nope"); });
  r.get("/redirect", [](http::Request&) -> asio::awaitable<http::Response> {
    // The query marks requests that came through the redirect, and the relative location makes the
    // client resolve it against its base URL.
    co_return http::redirect(302, "/echo?from=redirect");
  });
  return r;
}

// Runs an HTTPS server with a certificate from a CA made for the test, and hands out clients that
// accept that CA. Members are destroyed in reverse order, so the server goes before the I/O
// threads it runs on; keep io_ declared first.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The leaf certificate must exist before the TLS context, and the context before the server,
    // which is why server_ is optional and filled here. A failed assertion in SetUp makes
    // GoogleTest skip the test body.
    auto leaf = ca_.issue_localhost();
    auto ctx = tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem, {"http/1.1"});
    ASSERT_TRUE(ctx) << ctx.error();
    server_.emplace(io_, service_router(), *ctx);
    ca_file_ = ca_.write_cert(sandbox_.root()).string();
  }

  // Fills in the server URL and the CA file only where the test left them unset, so a test states
  // just the settings it is about.
  std::shared_ptr<http::Client> client(http::ClientConfig cfg = {}) {
    if (cfg.base_url.empty()) cfg.base_url = server_->url();
    if (!cfg.ca_file) cfg.ca_file = ca_file_;
    auto c = http::Client::create(cfg);
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  IoThreads io_;
  test::Sandbox sandbox_{false};
  test::TestCa ca_;
  std::optional<LoopbackHttpServer> server_;
  std::string ca_file_;
};

TEST_F(ClientTest, MethodsQueriesHeadersAndBodies) {
  http::ClientConfig cfg;
  cfg.user_agent = "CorvanithHostdesk/2.1.3";
  auto c = client(cfg);
  struct Case {
    std::string name;
    http::ClientRequest req;
    std::string expected;
  };
  // The expected strings fix the encoding too: in a query or form a space becomes "+", "&" becomes
  // %26, "=" becomes %3D and "/" becomes %2F. The é is encoded as its two UTF-8 bytes, C3 and A9.
  const std::vector<Case> cases = {
      {"get with an encoded query", http::ClientRequest::get("/echo").param("q", "a b&c=d").param("n", "é"),
       "GET /echo?q=a+b%26c%3Dd&n=%C3%A9|-|CorvanithHostdesk/2.1.3|-|"},
      {"post json", http::ClientRequest::post("/echo").json(R"({"a":1})"),
       R"(POST /echo|application/json|CorvanithHostdesk/2.1.3|-|{"a":1})"},
      {"post form", http::ClientRequest::post("/echo").form({{"grant_type", "refresh token"}, {"x", "1/2"}}),
       "POST "
       "/echo|application/x-www-form-urlencoded|CorvanithHostdesk/2.1.3|-|grant_type=refresh+token&x=1%2F2"},
      // A body without a type goes without one (no form type is made up).
      {"put raw with a header",
       [] {
         // The raw body is set as a field and not through a chained call, hence the small function
         // that builds the request in steps.
         auto r = http::ClientRequest::put("/echo").header("X-Custom", "yes");
         r.body = "raw";
         return r;
       }(),
       "PUT /echo|-|CorvanithHostdesk/2.1.3|yes|raw"},
      {"delete", http::ClientRequest::del("/echo?id=7"), "DELETE /echo?id=7|-|CorvanithHostdesk/2.1.3|-|"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The cases run in order on one client, so settings must not leak between requests. The delete
    // row follows the put row and would show a leftover "yes" or "raw" in its answer.
    auto res = c->perform(cs.req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, cs.expected);
    EXPECT_EQ(res->headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  // The same from a coroutine: the transfer runs on the blocking pool.
  auto res = io_.run(c->send(http::ClientRequest::get("/echo")));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "GET /echo|-|CorvanithHostdesk/2.1.3|-|");
  // Error statuses are answers, not failures.
  auto missing = c->perform(http::ClientRequest::get("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
}

// curl opens its connections without close-on-exec; a child started by any
// library must not get the connection the client keeps for the next request.
TEST_F(ClientTest, KeptConnectionsAreCloseOnExec) {
  auto c = client();
  auto res = c->perform(http::ClientRequest::get("/echo"));
  ASSERT_TRUE(res) << res.error();
  const int self = static_cast<int>(::getpid());
  // Take this list after the request has finished: the connection of interest is the one the
  // client keeps open afterwards.
  const auto sockets = test::tcp_sockets(self);
  int seen = 0;
  for (const auto& [fd, target] : test::open_descriptors(self)) {
    const auto it = sockets.find(target);
    // The server lives in the same process, so both ends of the connection appear among its
    // descriptors. Only the client's end has the server's port as its remote port; the accepted
    // end has it as the local one.
    if (it == sockets.end() || it->second.remote_port != server_->port()) continue;
    ++seen;
    EXPECT_TRUE(test::close_on_exec(self, fd)) << "descriptor " << fd;
  }
  // Without this count the test would pass with nothing checked if the client had closed its
  // connection.
  EXPECT_EQ(seen, 1) << "the client keeps its one connection";
}

TEST_F(ClientTest, AServerSignedByAnotherCaIsRefused) {
  test::TestCa other("Other CA");
  // Written apart from the file SetUp made, since the second half of this test still relies on
  // that one.
  auto other_file = other.write_cert(sandbox_.path("other")).string();
  http::ClientConfig cfg;
  cfg.ca_file = other_file;
  auto res = client(cfg)->perform(http::ClientRequest::get("/echo"));
  ASSERT_FALSE(res);
  // The text is libcurl's own, so only its opening part is matched.
  EXPECT_NE(res.error().find("SSL peer certificate"), std::string::npos) << res.error();
  // The name must match as well: this server's certificate names another host.
  auto leaf = ca_.issue({"other.test"});
  // This certificate comes from the CA the client accepts, so the chain is good and only the name
  // can make the connection fail.
  auto ctx = tls::ServerContext::from_pem(leaf.chain_pem, leaf.key_pem);
  ASSERT_TRUE(ctx);
  LoopbackHttpServer misnamed(io_, service_router(), *ctx);
  http::ClientConfig by_name;
  by_name.base_url = fmt::format("https://127.0.0.1:{}", misnamed.port());
  auto wrong_name = client(by_name)->perform(http::ClientRequest::get("/echo"));
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().find("127.0.0.1"), std::string::npos) << wrong_name.error();
}

TEST_F(ClientTest, TimeOutFires) {
  http::ClientConfig cfg;
  cfg.timeout = std::chrono::seconds(10);
  auto c = client(cfg);
  auto req = http::ClientRequest::get("/slow");
  // If the client's 10 seconds applied instead, the answer "late" would arrive after one second
  // and the request would succeed.
  req.timeout = std::chrono::milliseconds(300);  // the request's own wins
  auto res = c->perform(req);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("Timeout was reached"), std::string::npos) << res.error();
}

TEST_F(ClientTest, StreamedDownloadReportsProgressAndStopsAtItsCap) {
  auto c = client();
  // A cap without a value means no limit. The last field is an upper bound on the bytes that may
  // reach the sink, checked for refused downloads as well.
  struct Case {
    std::string name, path;
    std::optional<std::uint64_t> cap;
    bool ok;
    std::uint64_t max_received;
  };
  // A cap equal to the size still passes. With a cap of 262,144 bytes, the announced length of
  // 1,048,576 is enough to refuse the download before the sink gets a byte. The chunked answer
  // shows its size only as it arrives, so up to 262,144 bytes may get through first.
  const std::vector<Case> cases = {
      {"whole, announced size", "/big", std::nullopt, true, kBigSize},
      {"cap above the size", "/big", kBigSize, true, kBigSize},
      {"announced size over the cap", "/big", kBigSize / 4, false, 0},
      {"unannounced size over the cap", "/big-chunked", kBigSize / 4, false, kBigSize / 4},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::uint64_t received = 0;
    std::vector<std::uint64_t> progress;
    std::optional<std::uint64_t> total_seen;
    http::DownloadOptions o;
    o.sink = [&](std::string_view piece) -> Result<void> {
      received += piece.size();
      return {};
    };
    // Returning true lets the transfer go on; the cancel test below returns false.
    o.progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
      progress.push_back(done);
      total_seen = total;
      return true;
    };
    o.max_bytes = cs.cap;
    auto res = c->download(http::ClientRequest::get(cs.path), o);
    EXPECT_EQ(res.has_value(), cs.ok);
    EXPECT_LE(received, cs.max_received);
    if (cs.ok) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->bytes, kBigSize);
      EXPECT_EQ(received, kBigSize);
      ASSERT_FALSE(progress.empty());
      // Equal neighbours count as sorted, so a repeated report of the same amount is accepted,
      // while a falling one is not.
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(progress.back(), kBigSize);
      // The successful rows use /big, which announces its length, so the total must be known by
      // the last report.
      EXPECT_EQ(total_seen, kBigSize);
    } else {
      // Reading the cap is valid here because the rows expected to fail both set one.
      EXPECT_EQ(res.error(), http::download_too_large_text(*cs.cap));
    }
  }
}

TEST_F(ClientTest, DownloadCanBeCancelledAndKeepsErrorBodiesOutOfTheSink) {
  auto c = client();
  http::DownloadOptions cancel;
  // Asks to stop once 65,536 bytes have arrived, a sixteenth of the body, so the transfer is cut
  // off while data is still coming.
  cancel.progress = [](std::uint64_t done, std::optional<std::uint64_t>) { return done < kPiece; };
  auto cancelled = io_.run(c->download_async(http::ClientRequest::get("/big"), cancel));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "The download was cancelled");

  std::string sunk;
  http::DownloadOptions o;
  o.sink = [&](std::string_view p) -> Result<void> {
    sunk += p;
    return {};
  };
  auto missing = c->download(http::ClientRequest::get("/missing"), o);
  // A 404 is a completed download whose text goes to error_body. If it went to the sink, a caller
  // saving to a file would store the error page as its content.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->error_body, "nope");
  EXPECT_EQ(sunk, "");
}

TEST_F(ClientTest, RedirectsOnlyWhenAskedAndBodyBound) {
  auto c = client();
  auto off = c->perform(http::ClientRequest::get("/redirect"));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 302);
  EXPECT_EQ(off->headers.get("Location").value_or(""), "/echo?from=redirect");
  auto req = http::ClientRequest::get("/redirect");
  req.follow_redirects = true;
  auto on = c->perform(req);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->status, 200);
  // The result carries the address that finally answered, not the one first asked for.
  EXPECT_TRUE(on->url.ends_with("/echo?from=redirect")) << on->url;

  auto bounded = http::ClientRequest::get("/big");
  // Reaching this limit is not a failure, unlike the cap of download(): the call succeeds, keeps
  // the first 1000 bytes and sets too_large.
  bounded.max_body = 1000;
  auto res = c->perform(bounded);
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(res->too_large);
  EXPECT_EQ(res->body.size(), 1000u);
}

TEST_F(ClientTest, ProxyOnlyWhenAskedNeverFromTheEnvironment) {
  // A stand-in proxy that answers every request itself.
  http::Router proxy_router;
  // Answers whatever target it is sent, so "via proxy" in a body proves which way the request
  // went.
  proxy_router.fallback([](http::Request& req) -> asio::awaitable<http::Response> {
    co_return http::text(200, "via proxy " + req.target);
  });
  LoopbackHttpServer proxy(io_, std::move(proxy_router));
  http::Router plain_router;
  plain_router.get("/direct", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text(200, "direct");
  });
  // Served without TLS, because an HTTPS request would reach a proxy as a CONNECT tunnel and not
  // as a request it can answer itself.
  LoopbackHttpServer plain(io_, std::move(plain_router));
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());

  // Set before the clients are created and kept for the whole test, so a client that read these
  // variables at creation or at transfer time would be caught.
  test::ScopedEnv env({{"http_proxy", proxy_url},
                       {"HTTP_PROXY", proxy_url},
                       {"https_proxy", proxy_url},
                       {"HTTPS_PROXY", proxy_url},
                       {"ALL_PROXY", proxy_url},
                       {"NO_PROXY", ""}});
  http::ClientConfig cfg;
  cfg.base_url = plain.url();
  auto direct = client(cfg)->perform(http::ClientRequest::get("/direct"));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->body, "direct");
  // HTTPS ignores it as well.
  auto tls_direct = client()->perform(http::ClientRequest::get("/echo"));
  ASSERT_TRUE(tls_direct) << tls_direct.error();
  EXPECT_EQ(tls_direct->body.substr(0, 9), "GET /echo");

  // The configuration is otherwise the one used for the direct request, so the different answer
  // comes from this setting alone.
  cfg.proxy = proxy_url;
  auto proxied = client(cfg)->perform(http::ClientRequest::get("/direct"));
  ASSERT_TRUE(proxied) << proxied.error();
  // A plain HTTP request through a proxy names the full URL in its request line, so the target
  // echoed back includes scheme, host and port.
  EXPECT_EQ(proxied->body, fmt::format("via proxy {}/direct", plain.url()));
}

}  // namespace
}  // namespace hostdesk
