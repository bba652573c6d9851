// The reverse proxy's kept upstream connections, against a raw stand-in
// that counts the connections it accepts and names them in its answers.

#include "net/proxy_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "net/proxy.h"
#include "platform/clock.h"
#include "support/http_test_server.h"
#include "support/keepalive_upstream.h"
#include "support/wait_for.h"

namespace hostdesk::net::proxy {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using test::KeepAliveUpstream;

class ProxyPool : public ::testing::Test {
 protected:
  void SetUp() override { pool().configure(PoolLimits{}, clock_); }

  http::Router router() {
    auto target = std::make_shared<Upstream>();
    target->name = "Jellyfin";
    target->port = [port = port_]() -> std::optional<std::uint16_t> {
      const int p = port->load();
      if (p <= 0) return std::nullopt;
      return static_cast<std::uint16_t>(p);
    };
    http::Router r;
    r.fallback(
        [target](http::Request& req) -> asio::awaitable<http::Response> {
          co_return co_await forward(*target, req, req.meta.peer.address(), false);
        },
        {}, {.body = http::BodyMode::stream});
    return r;
  }

  ConnectionPool& pool() { return pool_for(proxy_io_.executor()); }
  static PoolKey key(const KeepAliveUpstream& u) {
    return PoolKey{asio::ip::address_v4::loopback(), u.port(), false};
  }
  void aim_at(const KeepAliveUpstream& u) { port_->store(u.port()); }

  // One request on a connection of its own, returned once the proxy has
  // finished with it (the exchange is over and any kept connection is back).
  test::RawResponse ask(const std::string& request, bool head_only = false) {
    test::RawResponse r;
    {
      test::RawConnection c(proxy_.port());
      c.send(request);
      r = c.read_response(head_only);
    }
    EXPECT_TRUE(test::wait_for([&] { return proxy_.server().open_connections() == 0; }))
        << "the proxy still holds the client connection";
    return r;
  }

  // Declared first: the loops' idle sweeps sleep on it until they are gone.
  platform::ManualClock clock_;
  test::IoThreads upstream_io_{1};
  test::IoThreads proxy_io_{2};
  std::shared_ptr<std::atomic<int>> port_ = std::make_shared<std::atomic<int>>(0);
  test::LoopbackHttpServer proxy_{proxy_io_, router()};
};

std::size_t count_method(const KeepAliveUpstream& u, std::string_view method) {
  std::size_t n = 0;
  for (const auto& h : u.heads()) n += h.starts_with(std::string(method) + " ");
  return n;
}

// Whether the connection of an answer goes back: only when the answer was
// read to its end and neither side said the connection ends.
TEST_F(ProxyPool, KeepsAConnectionOnlyAfterACompleteKeepAliveAnswer) {
  struct Row {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
    bool kept;
  } rows[] = {
      {"length", "GET /len HTTP/1.1\r\nHost: h\r\n\r\n", 200, "c1 r1", true},
      {"chunked", "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n", 200, "c1 r1", true},
      {"no content", "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n", 204, "", true},
      {"head", "HEAD /len HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", true},
      {"interim answer first", "GET /interim HTTP/1.1\r\nHost: h\r\n\r\n", 200, "c1 r1", true},
      {"upstream says close", "GET /close HTTP/1.1\r\nHost: h\r\n\r\n", 200, "c1 r1", false},
      {"upstream speaks 1.0", "GET /http10 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "c1 r1", false},
      {"body ends with the connection", "GET /eof HTTP/1.1\r\nHost: h\r\n\r\n", 200, "c1 r1", false},
      {"client says close", "GET /len HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200, "c1 r1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeepAliveUpstream up(upstream_io_);
    aim_at(up);
    auto first = ask(row.request, row.request.starts_with("HEAD"));
    EXPECT_EQ(first.status, row.status) << first.head;
    EXPECT_EQ(first.body, row.body);
    EXPECT_EQ(pool().idle(key(up)), row.kept ? 1u : 0u);

    auto second = ask("GET /len HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(second.body, row.kept ? "c1 r2" : "c2 r1");
    EXPECT_EQ(up.accepted(), row.kept ? 1u : 2u);
    EXPECT_EQ(pool().idle(key(up)), 1u);
  }
  // The client's close is about its own connection: it does not reach the
  // upstream, whose connection stays for the next client.
  KeepAliveUpstream up(upstream_io_);
  aim_at(up);
  ask("GET /len HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(up.heads().size(), 1u);
  EXPECT_EQ(up.heads()[0].find("Connection:"), std::string::npos) << up.heads()[0];
}

TEST_F(ProxyPool, ReusesOneConnectionForRequestsOneAfterAnother) {
  KeepAliveUpstream up(upstream_io_);
  aim_at(up);
  for (int i = 1; i <= 5; ++i) {
    auto r = ask(i % 2 ? "GET /len HTTP/1.1\r\nHost: h\r\n\r\n"
                       : "POST /len HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "c1 r" + std::to_string(i));
  }
  EXPECT_EQ(up.accepted(), 1u);
}

// An upstream's own idle time-out: the closed connection is noticed before
// it is used, so even a request that must not be sent twice gets through.
TEST_F(ProxyPool, ConnectionClosedByTheUpstreamWhileIdleIsNotUsed) {
  KeepAliveUpstream up(upstream_io_);
  aim_at(up);
  EXPECT_EQ(ask("GET /len HTTP/1.1\r\nHost: h\r\n\r\n").body, "c1 r1");
  ASSERT_EQ(pool().idle(key(up)), 1u);
  EXPECT_EQ(up.close_idle(), 1u);
  auto r = ask("POST /len HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "c2 r1");
  EXPECT_EQ(up.accepted(), 2u);
  EXPECT_EQ(pool().idle(key(up)), 1u);
}

// A kept connection that the upstream drops just as it is reused (after
// reading the request, before answering): sent again on a new connection
// only when that cannot deliver anything twice.
TEST_F(ProxyPool, FailedReuseIsSentAgainOnlyWhenThatIsSafe) {
  struct Row {
    const char* method;
    std::string body;
    bool sent_again;
  } rows[] = {
      {"GET", "", true},      {"HEAD", "", true},    {"DELETE", "", true}, {"OPTIONS", "", true},
      {"POST", "abc", false}, {"PUT", "abc", false}, {"POST", "", false},  {"PATCH", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    KeepAliveUpstream up(upstream_io_, {.drop_second_request = true});
    aim_at(up);
    EXPECT_EQ(ask("GET /len HTTP/1.1\r\nHost: h\r\n\r\n").body, "c1 r1");
    ASSERT_EQ(pool().idle(key(up)), 1u);

    const std::string method = row.method;
    auto r = ask(method + " /len HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(row.body.size()) +
                     "\r\n\r\n" + row.body,
                 method == "HEAD");
    if (row.sent_again) {
      EXPECT_EQ(r.status, 200u) << r.head << r.body;
      if (method != "HEAD") {
        EXPECT_EQ(r.body, "c2 r1");
      }
      EXPECT_EQ(up.accepted(), 2u);
      EXPECT_EQ(count_method(up, method), method == "GET" ? 3u : 2u);
    } else {
      EXPECT_EQ(r.status, 502u);
      EXPECT_EQ(r.body, "Jellyfin is not reachable");
      EXPECT_EQ(up.accepted(), 1u);
      EXPECT_EQ(count_method(up, method), 1u);
    }
  }
}

TEST_F(ProxyPool, IdleConnectionsAreBoundedAndTimeOut) {
  pool().configure(PoolLimits{.idle_per_upstream = 2, .idle_total = 3, .idle_timeout = 30s}, clock_);
  // n requests at once, so the proxy needs n upstream connections.
  auto at_once = [&](std::size_t n) {
    std::vector<std::unique_ptr<test::RawConnection>> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<test::RawConnection>(proxy_.port()));
      clients.back()->send("GET /len HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    for (auto& c : clients) EXPECT_EQ(c->read_response().status, 200u);
  };

  KeepAliveUpstream a(upstream_io_, {.hold_until = 4});
  aim_at(a);
  at_once(4);
  EXPECT_EQ(a.accepted(), 4u);
  EXPECT_TRUE(test::wait_for([&] { return pool().idle(key(a)) == 2 && a.ended_by_peer() == 2; }))
      << pool().idle(key(a)) << " idle, " << a.ended_by_peer() << " closed";

  // A second upstream: the total bound makes the oldest idle one go.
  clock_.advance(1s);
  KeepAliveUpstream b(upstream_io_, {.hold_until = 2});
  aim_at(b);
  at_once(2);
  EXPECT_TRUE(test::wait_for([&] {
    return pool().idle(key(b)) == 2 && pool().idle(key(a)) == 1 && pool().idle_total() == 3 &&
           a.ended_by_peer() == 3;
  })) << pool().idle(key(a))
      << " and " << pool().idle(key(b)) << " idle";

  // Just short of the time-out a kept connection still serves; past it the
  // others are closed, then this one too.
  clock_.advance(28s);
  aim_at(a);
  auto r = ask("GET /len HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(r.body.ends_with(" r2")) << r.body;
  clock_.advance(2s);
  EXPECT_TRUE(test::wait_for([&] { return pool().idle_total() == 1 && b.ended_by_peer() == 2; }))
      << pool().idle_total() << " idle";
  EXPECT_EQ(pool().idle(key(a)), 1u);
  clock_.advance(30s);
  EXPECT_TRUE(test::wait_for([&] { return pool().idle_total() == 0 && a.ended_by_peer() == 4; }));
}

TEST_F(ProxyPool, UpgradeTakesAConnectionOfItsOwn) {
  KeepAliveUpstream up(upstream_io_);
  aim_at(up);
  EXPECT_EQ(ask("GET /len HTTP/1.1\r\nHost: h\r\n\r\n").body, "c1 r1");
  {
    test::RawConnection c(proxy_.port());
    c.send("GET /upgrade HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    EXPECT_NE(c.read_until("\r\n\r\n").find(" 101 "), std::string::npos);
    c.send("ping through the tunnel");
    EXPECT_NE(c.read_until("ping through the tunnel").find("ping through the tunnel"), std::string::npos);
    EXPECT_EQ(up.accepted(), 2u);
    EXPECT_EQ(pool().idle(key(up)), 1u);
  }
  // The tunnel's connection ends with it and never joins the pool.
  EXPECT_TRUE(test::wait_for([&] { return up.open() == 1; }));
  EXPECT_EQ(pool().idle(key(up)), 1u);
  EXPECT_EQ(ask("GET /len HTTP/1.1\r\nHost: h\r\n\r\n").body, "c1 r2");
}

// An upstream that stops sending after the 101 but keeps reading, and a
// client that keeps its half open too: neither side ever ends the tunnel,
// so only the linger after the first direction's end closes both.
TEST_F(ProxyPool, TunnelClosesBothSidesOnceTheLingerHasPassed) {
  KeepAliveUpstream up(upstream_io_);
  aim_at(up);
  test::RawConnection c(proxy_.port());
  c.send("GET /upgrade-half HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  EXPECT_NE(c.read_until("\r\n\r\n").find(" 101 "), std::string::npos);
  c.send("the client still talks");
  // The upstream-to-client direction has ended: the linger is the only
  // sleeper on the clock (no connection is idle in the pool).
  ASSERT_TRUE(test::wait_for([&] { return clock_.listener_count() == 1; }));
  clock_.advance(9s);
  EXPECT_EQ(up.ended_by_peer(), 0u) << "the tunnel stays within its linger";
  EXPECT_EQ(up.open(), 1u);
  clock_.advance(1s);
  EXPECT_TRUE(test::wait_for([&] { return up.ended_by_peer() == 1u && up.open() == 0u; }))
      << "the proxy closed the upstream connection";
  EXPECT_TRUE(test::wait_for([&] { return proxy_.server().open_connections() == 0; })) << "and the client's";
}

}  // namespace
}  // namespace hostdesk::net::proxy
